/*
 * Turns MPQ and replay decoding errors into text. display gives a readable message, while debug
 * gives the kind's name with the quoted detail. ReplayError carries a build number or a nested
 * MpqError for the kinds that need them. add_typeid_prefix grows its text as a failure passes up
 * through nested types.
 */
#include "quarn_replay/error.h"

#include "text_util.h"

namespace quarn_replay {

std::string MpqError::display() const {
  switch (kind_) {
    case Kind::InvalidArchive:
      return "invalid MPQ archive: " + text_;
    case Kind::Unsupported:
      return "unsupported MPQ feature: " + text_;
    case Kind::Decompress:
      return "MPQ decompression failed: " + text_;
  }
  // Reached only if kind_ holds a value outside the enumerators; the bare text is returned.
  return text_;
}

std::string MpqError::debug() const {
  // Any kind not matched below is named InvalidArchive.
  const char* name = "InvalidArchive";
  if (kind_ == Kind::Unsupported) name = "Unsupported";
  if (kind_ == Kind::Decompress) name = "Decompress";
  return std::string(name) + "(" + detail::debug_quote(text_) + ")";
}

ReplayError ReplayError::unsupported_build(std::uint32_t build) {
  ReplayError e(Kind::UnsupportedBuild, {});
  e.build_ = build;
  return e;
}

ReplayError ReplayError::mpq(MpqError error) {
  ReplayError e(Kind::Mpq, {});
  e.mpq_ = std::move(error);
  return e;
}

void ReplayError::add_typeid_prefix(std::uint32_t type_id) {
  // Called once per failing level, so the prefixes stack with the outermost type in front.
  text_.insert(0, "(typeid " + std::to_string(type_id) + ") ");
}

std::string ReplayError::display() const {
  switch (kind_) {
    case Kind::CorruptProtocolData:
      return "corrupted protocol data: " + text_;
    case Kind::TruncatedProtocolData:
      return "truncated protocol data: " + text_;
    case Kind::UnsupportedBuild:
      // Only the build number is shown; text_ is not used for this kind.
      return "unsupported base build " + std::to_string(build_) + ": no embedded protocol covers it";
    case Kind::Mpq:
      return "MPQ: " + mpq_.display();
    case Kind::MissingSection:
      return "replay section " + text_ + " is missing";
    case Kind::InvalidVersion:
      return "invalid version data: " + text_;
  }
  return text_;
}

}  // namespace quarn_replay
