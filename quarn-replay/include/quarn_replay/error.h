#pragma once
// Errors of the replay archive reader. Display texts are lower-case phrases
// without a final full stop; callers embed them in their own messages.

#include <cstdint>
#include <string>

namespace quarn_replay {

class MpqError {
 public:
  enum class Kind : std::uint8_t { InvalidArchive, Unsupported, Decompress };

  MpqError() = default;
  MpqError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static MpqError invalid_archive(std::string text) { return {Kind::InvalidArchive, std::move(text)}; }
  static MpqError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static MpqError decompress(std::string text) { return {Kind::Decompress, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // "invalid MPQ archive: {}", "unsupported MPQ feature: {}", "MPQ decompression failed: {}".
  std::string display() const;
  // Variant name and the text as an escaped string literal: InvalidArchive("bad magic").
  std::string debug() const;

  friend bool operator==(const MpqError&, const MpqError&) = default;

 private:
  Kind kind_ = Kind::InvalidArchive;
  std::string text_;
};

class ReplayError {
 public:
  enum class Kind : std::uint8_t {
    CorruptProtocolData,
    TruncatedProtocolData,
    UnsupportedBuild,
    Mpq,
    MissingSection,
    InvalidVersion,
  };

  ReplayError() = default;
  static ReplayError corrupt(std::string text) { return ReplayError(Kind::CorruptProtocolData, std::move(text)); }
  static ReplayError truncated(std::string text) { return ReplayError(Kind::TruncatedProtocolData, std::move(text)); }
  static ReplayError unsupported_build(std::uint32_t build);
  static ReplayError mpq(MpqError error);
  static ReplayError missing_section(std::string name) { return ReplayError(Kind::MissingSection, std::move(name)); }
  static ReplayError invalid_version(std::string text) { return ReplayError(Kind::InvalidVersion, std::move(text)); }

  Kind kind() const { return kind_; }
  // The text payload (CorruptProtocolData, TruncatedProtocolData, MissingSection,
  // InvalidVersion); empty for the other kinds.
  const std::string& text() const { return text_; }
  // The base build of UnsupportedBuild.
  std::uint32_t build() const { return build_; }
  // The archive error of Mpq.
  const MpqError& mpq_error() const { return mpq_; }

  // Keeps the kind and puts "(typeid {id}) " in front of the text; used by the
  // decoder as an error travels outward through nested values.
  void add_typeid_prefix(std::uint32_t type_id);

  // "corrupted protocol data: {}", "truncated protocol data: {}",
  // "unsupported base build {}: no embedded protocol covers it", "MPQ: {}",
  // "replay section {} is missing", "invalid version data: {}".
  std::string display() const;

  friend bool operator==(const ReplayError&, const ReplayError&) = default;

 private:
  ReplayError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::CorruptProtocolData;
  std::string text_;
  std::uint32_t build_ = 0;
  MpqError mpq_;
};

}  // namespace quarn_replay
