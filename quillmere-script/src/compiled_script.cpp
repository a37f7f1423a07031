#include "quillmere-script/src/compiled_script.hpp"

#include <algorithm>
#include <cstring>

#include "platform/bytes/checked.hpp"

namespace quillmere::script {
namespace {

using platform::load_le;
using platform::range_fits;

constexpr std::uint64_t kHeaderSizeField = 28;
constexpr std::uint64_t kNamespaceCountField = 32;
// A compiled scenario has at least this many bytes past its code offset.
constexpr std::uint64_t kMinCodeBytes = 28;

// A resolver entry is seven words: resolver_entry; push_offset X; jc 1; push_string S.
constexpr std::uint64_t kResolverEntrySize = 28;

std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::uint64_t position) {
  return load_le<std::uint32_t>(bytes.data() + position);
}

// Reads the namespace names; false when one could not be read (the sub table is then not read).
bool read_namespace_table(std::span<const std::uint8_t> bytes, CompiledScript& script, std::uint64_t& cursor) {
  const std::uint32_t count = std::min(word_at(bytes, kNamespaceCountField), kMaxScriptNamespaces);
  cursor = kNamespaceCountField + 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto name = read_script_string(bytes, cursor);
    if (!name) {
      script.warnings.emplace_back("truncated namespace table");
      return false;
    }
    script.namespaces.push_back(std::move(name->text));
    cursor = name->next;
  }
  return true;
}

void read_sub_table(std::span<const std::uint8_t> bytes, CompiledScript& script, std::uint64_t cursor) {
  // A missing count word means no subs; this is not damage worth a warning.
  if (!range_fits(cursor, 4, bytes.size())) return;
  const std::uint32_t count = std::min(word_at(bytes, cursor), kMaxScriptSubs);
  cursor += 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto name = read_script_string(bytes, cursor);
    if (!name) {
      script.warnings.emplace_back("truncated sub table");
      return;
    }
    if (!range_fits(name->next, 4, bytes.size())) {
      script.warnings.emplace_back("truncated sub address");
      return;
    }
    script.subs.push_back(ScriptSub{std::move(name->text), word_at(bytes, name->next)});
    cursor = name->next + 4;
    if (cursor > script.code_offset) {
      script.warnings.emplace_back("sub table exceeded declared header size");
      return;
    }
  }
}

// What a walk of resolver records from one position finds: whether it reached a proper end, how many
// "__" names it collected and where the table ends.
struct ResolverRun {
  bool complete = false;
  std::uint32_t names = 0;
  std::uint32_t entries = 0;
  std::uint64_t end = 0;
};

class ResolverSearch {
public:
  ResolverSearch(std::span<const std::uint8_t> bytes, std::uint64_t code_start)
      : bytes_(bytes), code_start_(code_start), runs_((bytes.size() - code_start) / 4 + 1) {}

  // The run from record position `r` (on the code's word grid). A run from a record is that record
  // followed by the run from the next one, so every record is judged once, however many candidate
  // starts reach it: a table of N entries would otherwise cost N^2 name reads.
  const ResolverRun& run_from(std::uint64_t r) {
    // Walk forward to the first record whose run is known or that ends the walk, then fill back.
    struct Link {
      std::uint64_t position;
      bool is_function;
    };
    std::vector<Link> chain;
    std::uint64_t at = r;
    ResolverRun tail;
    for (;;) {
      if (const Slot& slot = slot_of(at); slot.known) {
        tail = slot.run;
        break;
      }
      const Record record = judge(at);
      if (record.kind == Record::End) {
        tail = ResolverRun{true, 0, 0, at + 8};
        store(at, tail);
        break;
      }
      // An entry is followed by another record, which must at least hold the two closing words.
      const std::uint64_t next = at + kResolverEntrySize;
      if (record.kind == Record::Fail || !range_fits(next, 8, bytes_.size())) {
        tail = ResolverRun{};
        store(at, tail);
        break;
      }
      chain.push_back(Link{at, record.is_function});
      at = next;
    }
    while (!chain.empty()) {
      const Link link = chain.back();
      chain.pop_back();
      if (tail.complete) {
        ++tail.entries;
        if (link.is_function) ++tail.names;
      }
      store(link.position, tail);
    }
    return slot_of(r).run;
  }

  // The records of the run from `r`, which must be complete, in file order: every one into `resolver`,
  // the "__" functions (when asked for) into `functions`.
  void entries_of(std::uint64_t r, std::vector<ResolverEntry>& resolver, std::vector<ScriptFunction>* functions) const {
    while (word_at(bytes_, r) != scenario_op::kResolverEnd) {
      Record record = judge(r);
      const std::uint64_t address = std::uint64_t{word_at(bytes_, r + 8)} + kScriptAddressBias;
      const auto saturated = static_cast<std::uint32_t>(std::min<std::uint64_t>(address, 0xFFFFFFFFu));
      if (functions && record.is_function) functions->push_back(ScriptFunction{record.name, r, saturated});
      resolver.push_back(ResolverEntry{std::move(record.name), saturated});
      r += kResolverEntrySize;
    }
  }

private:
  struct Record {
    enum Kind { Fail, End, Entry } kind = Fail;
    bool is_function = false;
    std::string name;
  };
  struct Slot {
    bool known = false;
    ResolverRun run;
  };

  // One record at `r`, where at least 8 bytes are known to lie.
  Record judge(std::uint64_t r) const {
    Record record;
    if (word_at(bytes_, r) == scenario_op::kResolverEnd) {
      record.kind = word_at(bytes_, r + 4) == scenario_op::kCmdF4 ? Record::End : Record::Fail;
      return record;
    }
    if (!range_fits(r, kResolverEntrySize, bytes_.size())) return record;
    if (word_at(bytes_, r) != scenario_op::kResolverEntry || word_at(bytes_, r + 4) != scenario_op::kPushOffset ||
        word_at(bytes_, r + 12) != scenario_op::kJc || word_at(bytes_, r + 16) != 1 ||
        word_at(bytes_, r + 20) != scenario_op::kPushString)
      return record;
    auto name = read_script_string(bytes_, code_start_ + word_at(bytes_, r + 24));
    if (!name) return record;
    record.kind = Record::Entry;
    record.is_function = name->text.size() >= 2 && name->text.starts_with("__");
    record.name = std::move(name->text);
    return record;
  }

  Slot& slot_of(std::uint64_t r) { return runs_[(r - code_start_) / 4]; }
  void store(std::uint64_t r, const ResolverRun& run) { slot_of(r) = Slot{true, run}; }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t code_start_;
  std::vector<Slot> runs_;  // one per word of the code area
};

void find_resolver_table(std::span<const std::uint8_t> bytes, CompiledScript& script) {
  const std::uint64_t n = bytes.size();
  const std::uint64_t c = script.code_offset;
  if (n - kMinCodeBytes <= c) return;

  ResolverSearch search(bytes, c);
  std::optional<std::uint64_t> best_start;
  std::uint32_t best_names = 0;  // a run must collect more than the best so far, so at least one name
  // Without any "__" name the resolver still has a table: the complete run with the most records.
  std::optional<std::uint64_t> plain_start;
  std::uint32_t plain_entries = 0;
  for (std::uint64_t p = c; range_fits(p, kResolverEntrySize, n); p += 4) {
    if (word_at(bytes, p) != scenario_op::kResolverEntry) continue;
    const ResolverRun& run = search.run_from(p);
    if (!run.complete) continue;
    if (run.names > best_names) {
      best_names = run.names;
      best_start = p;
      script.function_table_end = run.end;
    }
    if (run.entries > plain_entries) {
      plain_entries = run.entries;
      plain_start = p;
    }
  }
  if (!best_start) {
    if (plain_start) search.entries_of(*plain_start, script.resolver, nullptr);
    return;
  }

  script.has_function_table = true;
  search.entries_of(*best_start, script.resolver, &script.functions);
  std::stable_sort(script.functions.begin(), script.functions.end(), [](const auto& a, const auto& b) {
    if (a.name != b.name) return a.name < b.name;  // byte order; a prefix sorts first
    return a.address < b.address;
  });
  script.functions.erase(std::unique(script.functions.begin(), script.functions.end(),
                                     [](const auto& a, const auto& b) {
                                       return a.name == b.name && a.address == b.address;
                                     }),
                         script.functions.end());
}

}  // namespace

bool has_compiled_script_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kCompiledScriptMagicSize &&
         std::memcmp(bytes.data(), kCompiledScriptMagic.data(), kCompiledScriptMagicSize) == 0;
}

std::optional<CompiledScript> parse_compiled_script(std::span<const std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  if (n < 32 || !has_compiled_script_magic(bytes)) return std::nullopt;
  const std::uint64_t header_size = word_at(bytes, kHeaderSizeField);
  if (header_size + kCompiledScriptMagicSize + kMinCodeBytes > n) return std::nullopt;

  CompiledScript script;
  script.header_size = header_size;
  script.code_offset = header_size + kCompiledScriptMagicSize;

  // Neither table is bounded by the header size on reading: each name starts where the previous ended.
  std::uint64_t cursor = 0;
  if (read_namespace_table(bytes, script, cursor)) read_sub_table(bytes, script, cursor);

  ScenarioListing listing = decode_scenario_code(bytes, script.code_offset, script.subs, script.warnings);
  script.instructions = std::move(listing.instructions);
  script.main_end = listing.main_end;
  script.highest_end = listing.highest_end;

  find_resolver_table(bytes, script);
  return script;
}

std::optional<CompiledScript> list_compiled_script(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 28 || word_at(bytes, 0) != 16) return std::nullopt;
  CompiledScript script;
  ScenarioListing listing = decode_scenario_code(bytes, 0, {}, script.warnings);
  script.instructions = std::move(listing.instructions);
  script.main_end = listing.main_end;
  script.highest_end = listing.highest_end;
  return script;
}

}  // namespace quillmere::script
