// The input is a sentence-table image: parsed whole or refused, every text found again by its section
// and key; and loaded from VM memory through the load call, then looked up.

#include <algorithm>
#include <cstdlib>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-vm/src/data/sentence_table.hpp"
#include "quillmere-vm/src/memory/memory_buffer.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

using namespace quillmere::vm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  const auto table = parse_sentence_table(bytes);
  if (table) {
    std::size_t entries = 0;
    for (const auto& [name, section] : *table)
      for (const auto& [key, text] : section) {
        ++entries;
        const auto found = sentence_table_lookup(*table, name, key);
        if (!found || *found != text) std::abort();
      }
    if (table->size() > kSentenceMaxSections || entries > kSentenceMaxEntries) std::abort();
  }

  if (bytes.empty()) return 0;  // size 0 at address 0 is the call that empties the table
  VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(bytes.size() + 0x1000), {});
  std::copy(bytes.begin(), bytes.end(), thread.memory.span().begin());
  const auto loaded = Sys81_D8_LoadSentenceTable(thread, 0, static_cast<std::uint32_t>(bytes.size()));
  if (!loaded || loaded->as_int() != (table ? 1 : 0)) std::abort();
  if (table && !table->empty() && !table->begin()->second.empty()) {
    const auto& [name, section] = *table->begin();
    const auto looked = Sys81_DA_LookupSentence(thread, static_cast<std::uint32_t>(bytes.size()), name,
                                                section.begin()->first);
    if (!looked || looked->as_int() != static_cast<std::int32_t>(section.begin()->second.size())) std::abort();
  }
  return 0;
}
