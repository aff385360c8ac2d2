// The protocol registry: every embedded document is read once, at the first
// lookup, and then served from an immutable ordered map without locking.

#include "quarn_replay/protocol.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "protocol_embedded.h"

namespace quarn_replay {

namespace detail {

namespace {

std::string table_error(std::uint32_t build, const std::string& reason) {
  return "invalid protocol data for build " + std::to_string(build) + ": " + reason;
}

bool inflate_body(const EmbeddedBody& b, std::string& text) {
  text.resize(b.text_size);
  uLongf size = b.text_size;
  int rc = uncompress(reinterpret_cast<Bytef*>(text.data()), &size, kEmbeddedBlob + b.offset, b.compressed_size);
  return rc == Z_OK && size == b.text_size;
}

// The exact text of document k, rebuilt from its build number and its body.
void document_text(std::size_t k, const std::vector<std::string>& bodies, std::string& text) {
  const auto& doc = kEmbeddedDocuments[k];
  text.clear();
  if (doc.prefixed) {
    text += "{\"build\":";
    text += std::to_string(doc.build);
  }
  text += bodies[doc.body];
}

std::expected<std::vector<std::string>, std::string> inflate_bodies() {
  std::vector<std::string> bodies(kEmbeddedBodyCount);
  for (std::size_t k = 0; k < kEmbeddedBodyCount; ++k)
    if (!inflate_body(kEmbeddedBodies[k], bodies[k])) return std::unexpected(std::string("embedded text is damaged"));
  return bodies;
}

// Reads documents first, first + stride, ... into `out`.
void read_documents(std::size_t first, std::size_t stride, const std::vector<std::string>& bodies,
                    std::vector<std::optional<ProtocolData>>& out, std::vector<std::string>& errors) {
  std::string text;
  for (std::size_t k = first; k < kEmbeddedDocumentCount; k += stride) {
    document_text(k, bodies, text);
    auto parsed = parse_protocol_document(text);
    if (parsed)
      out[k].emplace(std::move(*parsed));
    else
      errors[k] = std::move(parsed.error());
  }
}

std::atomic<int> g_init_runs{0};

}  // namespace

std::expected<ProtocolMap, std::string> read_protocol_table(std::span<const ProtocolSource> sources) {
  ProtocolMap map;
  for (const auto& src : sources) {
    auto parsed = parse_protocol_document(src.text);
    if (!parsed) return std::unexpected(table_error(src.build, parsed.error()));
    map.emplace(src.build, std::make_unique<const ProtocolData>(std::move(*parsed)));
  }
  return map;
}

std::expected<std::vector<std::string>, std::string> embedded_protocol_texts() {
  auto bodies = inflate_bodies();
  if (!bodies) return std::unexpected(bodies.error());
  std::vector<std::string> texts(kEmbeddedDocumentCount);
  for (std::size_t k = 0; k < kEmbeddedDocumentCount; ++k) document_text(k, *bodies, texts[k]);
  return texts;
}

int protocol_registry_init_runs() { return g_init_runs.load(); }

namespace {

// Reads the whole embedded table. The documents are read on a few threads
// (the first lookup is on the path of the first replay opened); the result,
// and the first error in table order, are those of a serial read.
std::expected<ProtocolMap, std::string> protocol_registry_init() {
  g_init_runs.fetch_add(1);
  auto bodies = inflate_bodies();
  if (!bodies) return std::unexpected(table_error(kEmbeddedDocuments[0].build, bodies.error()));
  std::vector<std::optional<ProtocolData>> parsed(kEmbeddedDocumentCount);
  std::vector<std::string> errors(kEmbeddedDocumentCount);
  std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::thread> threads;
  try {
    for (std::size_t w = 1; w < workers; ++w)
      threads.emplace_back(read_documents, w, workers, std::cref(*bodies), std::ref(parsed), std::ref(errors));
  } catch (const std::system_error&) {
    // Fewer threads than hoped for: this one reads the rest.
  }
  const std::size_t stride = threads.size() + 1;
  if (stride != workers) {
    // Re-plan serially over the documents no started thread covers.
    for (std::size_t k = 0; k < kEmbeddedDocumentCount; ++k) {
      if (k % workers != 0 && k % workers < stride) continue;
      std::string text;
      document_text(k, *bodies, text);
      auto p = parse_protocol_document(text);
      if (p)
        parsed[k].emplace(std::move(*p));
      else
        errors[k] = std::move(p.error());
    }
  } else {
    read_documents(0, workers, *bodies, parsed, errors);
  }
  for (auto& t : threads) t.join();

  ProtocolMap map;
  for (std::size_t k = 0; k < kEmbeddedDocumentCount; ++k) {
    if (!parsed[k]) return std::unexpected(table_error(kEmbeddedDocuments[k].build, errors[k]));
    map.emplace(kEmbeddedDocuments[k].build, std::make_unique<const ProtocolData>(std::move(*parsed[k])));
  }
  return map;
}

std::atomic<const ProtocolMap*> g_registry{nullptr};
std::mutex g_init_mutex;
std::string g_last_error;  // guarded by g_init_mutex

const ProtocolMap* registry() {
  const ProtocolMap* r = g_registry.load(std::memory_order_acquire);
  if (r) return r;
  std::lock_guard lock(g_init_mutex);
  r = g_registry.load(std::memory_order_acquire);
  if (r) return r;
  auto built = protocol_registry_init();
  if (!built) {
    g_last_error = built.error();
    return nullptr;
  }
  // Published for the rest of the process; never freed.
  r = new ProtocolMap(std::move(*built));
  g_registry.store(r, std::memory_order_release);
  return r;
}

}  // namespace

}  // namespace detail

const ProtocolData* protocol_for_build(std::uint32_t build) {
  const auto* map = detail::registry();
  if (!map) return nullptr;
  auto it = map->upper_bound(build);
  if (it == map->begin()) return nullptr;
  return std::prev(it)->second.get();
}

std::vector<std::uint32_t> embedded_protocol_builds() {
  std::vector<std::uint32_t> builds;
  builds.reserve(detail::kEmbeddedDocumentCount);
  for (std::size_t k = 0; k < detail::kEmbeddedDocumentCount; ++k) builds.push_back(detail::kEmbeddedDocuments[k].build);
  return builds;
}

std::string protocol_registry_error() {
  std::lock_guard lock(detail::g_init_mutex);
  return detail::g_last_error;
}

TypeTable type_table_for(std::vector<TypeInfo> typeinfos) {
  return std::make_shared<const std::vector<TypeInfo>>(std::move(typeinfos));
}

TypeTable type_table_of(const ProtocolData& protocol) {
  // Non-owning: registry records live until the process ends.
  return TypeTable(TypeTable(), &protocol.typeinfos);
}

}  // namespace quarn_replay
