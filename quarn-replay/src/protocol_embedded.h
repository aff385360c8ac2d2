#pragma once
// The protocol documents compiled into the program (generated source), and
// the registry's internals that tests reach.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quarn_replay/protocol.h"

namespace quarn_replay::detail {

// One distinct document body, compressed as one zlib stream.
struct EmbeddedBody {
  std::uint32_t offset;           // in kEmbeddedBlob
  std::uint32_t compressed_size;
  std::uint32_t text_size;
};

// A document's text is `{"build":` and its build number followed by its body,
// or the body alone when `prefixed` is false.
struct EmbeddedDocument {
  std::uint32_t build;
  std::uint32_t body;
  bool prefixed;
};

extern const EmbeddedBody kEmbeddedBodies[];
extern const std::size_t kEmbeddedBodyCount;
extern const EmbeddedDocument kEmbeddedDocuments[];
extern const std::size_t kEmbeddedDocumentCount;
extern const unsigned char kEmbeddedBlob[];

struct ProtocolSource {
  std::uint32_t build;
  std::string_view text;
};

using ProtocolMap = std::map<std::uint32_t, std::unique_ptr<const ProtocolData>>;

// Reads the sources in order into a map keyed by each source's build; the
// first failure gives "invalid protocol data for build {}: {}".
std::expected<ProtocolMap, std::string> read_protocol_table(std::span<const ProtocolSource> sources);

// The inflated text of every embedded document, in table order.
std::expected<std::vector<std::string>, std::string> embedded_protocol_texts();

// How many times the registry initialiser has run in this process.
int protocol_registry_init_runs();

}  // namespace quarn_replay::detail
