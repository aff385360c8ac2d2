/*
 * Decodes an attribute-events blob into a nested Value. The blob starts with a header of source,
 * map namespace and a record count. Records follow and are read until the data ends. Each record
 * is grouped first by its scope and then by its attribute id, both in order of first appearance,
 * and both are keyed in the output by their decimal text. Bits are read with big_endian set to
 * false, so each multi-bit field is assembled low bits first.
 */
#include "quarn_replay/attributes.h"

#include <algorithm>
#include <string>

#include "quarn_replay/bitstream.h"

namespace quarn_replay {

std::expected<Value, ReplayError> decode_attributes_events(std::vector<std::uint8_t> bytes) {
  // Empty input yields an empty structure, with no source, mapNamespace or scopes members.
  if (bytes.empty()) return Value::structure({});
  BitReader r(std::move(bytes), false);
  ReplayError err;
  std::uint64_t source = 0, map_namespace = 0, count = 0;
  // count is read only to step past it; the loop below never consults it.
  if (!r.read_small(8, source, err) || !r.read_small(32, map_namespace, err) || !r.read_small(32, count, err))
    return std::unexpected(err);

  // Scope -> attribute id -> records, each level in order of first appearance.
  struct AttrGroup {
    std::uint32_t attrid;
    Array records;
  };
  struct ScopeGroup {
    std::uint32_t scope;
    std::vector<AttrGroup> attrs;
  };
  std::vector<ScopeGroup> scopes;

  // The count field is not trusted: records run to the end of the data.
  while (!r.done()) {
    std::uint64_t ns = 0, attrid = 0, scope = 0;
    Bytes raw;
    if (!r.read_small(32, ns, err) || !r.read_small(32, attrid, err) || !r.read_small(8, scope, err) ||
        !r.read_aligned_into(4, raw, err))
      return std::unexpected(err);
    // The four value bytes are stored reversed. After reversing, leading and trailing zero bytes
    // are trimmed, so raw {0x31,0,0,0} becomes {0x31}, and an all-zero value becomes empty Bytes.
    std::reverse(raw.begin(), raw.end());
    auto first = std::find_if(raw.begin(), raw.end(), [](std::uint8_t b) { return b != 0; });
    auto last = std::find_if(raw.rbegin(), raw.rend(), [](std::uint8_t b) { return b != 0; }).base();
    Bytes value = first < last ? Bytes(first, last) : Bytes{};

    // Linear lookups keep first-appearance order; a scope or attribute id seen again appends to
    // its existing group.
    auto sit = std::find_if(scopes.begin(), scopes.end(), [&](const ScopeGroup& g) { return g.scope == scope; });
    if (sit == scopes.end()) {
      scopes.push_back({static_cast<std::uint32_t>(scope), {}});
      sit = scopes.end() - 1;
    }
    auto ait = std::find_if(sit->attrs.begin(), sit->attrs.end(), [&](const AttrGroup& g) { return g.attrid == attrid; });
    if (ait == sit->attrs.end()) {
      sit->attrs.push_back({static_cast<std::uint32_t>(attrid), {}});
      ait = sit->attrs.end() - 1;
    }
    Struct record;
    record.reserve(3);
    record.push_back({"namespace", Value::integer(ns)});
    record.push_back({"attrid", Value::integer(attrid)});
    record.push_back({"value", Value::bytes(std::move(value))});
    ait->records.push_back(Value::structure(std::move(record)));
  }

  Struct scope_members;
  scope_members.reserve(scopes.size());
  for (auto& s : scopes) {
    Struct attrs;
    attrs.reserve(s.attrs.size());
    // Records are moved out here, so the temporary groups are left empty after this loop.
    for (auto& a : s.attrs) attrs.push_back({std::to_string(a.attrid), Value::array(std::move(a.records))});
    scope_members.push_back({std::to_string(s.scope), Value::structure(std::move(attrs))});
  }
  Struct result;
  result.reserve(3);
  result.push_back({"source", Value::integer(source)});
  result.push_back({"mapNamespace", Value::integer(map_namespace)});
  result.push_back({"scopes", Value::structure(std::move(scope_members))});
  return Value::structure(std::move(result));
}

}  // namespace quarn_replay
