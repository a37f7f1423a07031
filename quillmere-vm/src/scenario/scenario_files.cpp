#include "quillmere-vm/src/scenario/scenario_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-script/src/compiled_script.hpp"
#include "quillmere-vm/src/data/records.hpp"
#include "quillmere-vm/src/scenario/scenario.hpp"
#include "quillmere-vm/src/memory/target_heap.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"

namespace quillmere::vm {
namespace {

using platform::log::Level;

constexpr std::string_view kScenarioTarget = "quillmere_vm::scenario";

// Games of engine variants 1 and 2 may ship scenario scripts whose strings were rewritten as UTF-8;
// their scenario code reads the strings from VM memory as the game's legacy encoding.
bool variant_recodes_scenario_strings(std::uint8_t engine_variant) {
  return engine_variant == 1 || engine_variant == 2;
}

bool debug_switch_on() {
  static const bool on = std::getenv("DEBUG") != nullptr;
  return on;
}

std::uint32_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(a + b, 0xFFFFFFFFu));
}

std::uint32_t to_u32_saturating(std::uint64_t value) { return add_saturating(value, 0); }

std::string hex8(std::uint32_t value) { return fmt::format("0x{:08X}", value); }

// The u32 at a fixed memory offset, or nothing when memory does not reach it.
std::optional<std::uint32_t> fixed_word(const VmThread& thread, std::uint32_t offset) {
  if (!platform::range_fits(offset, 4, thread.memory.size())) return std::nullopt;
  return platform::load_le<std::uint32_t>(thread.memory.data() + offset);
}

// Replaces any scenario image of the same name at the same base, keeping one record per pair; the new
// record goes last.
void register_scenario_image(VmThread& thread, const script::CompiledScript& script, std::string_view name,
                             std::uint32_t base, std::uint64_t length) {
  std::erase_if(thread.scenario_images,
                [&](const ScenarioImage& image) { return image.base == base && image.script_name == name; });
  const std::uint64_t tail = script.has_function_table ? script.function_table_end : script.main_end;
  thread.scenario_images.push_back(ScenarioImage{std::string(name), base, to_u32_saturating(script.code_offset),
                                                 to_u32_saturating(std::max(script.highest_end, tail)),
                                                 to_u32_saturating(length)});
}

std::size_t register_typed_strings(VmThread& thread, const script::CompiledScript& script,
                                   std::uint32_t load_address) {
  std::size_t count = 0;
  for (const script::ScenarioInstruction& instruction : script.instructions) {
    for (const script::ScriptStringRef& ref : instruction.strings) {
      if (ref.text.empty()) continue;
      const std::uint32_t offset = translate_vm_address(thread, add_saturating(load_address, ref.position));
      thread.shadow_values.insert_or_assign(offset, VmValue::Str(ref.text));
      ++count;
    }
  }
  return count;
}

// Enters every sub in the game's function table, an open record table whose handle the game keeps at a
// fixed location, as {script index, code address}. Returns the number registered.
std::expected<std::size_t, VmError> register_subs(VmThread& thread, const script::CompiledScript& script,
                                                  std::uint32_t load_address) {
  if (script.subs.empty()) return 0;
  const auto handle = fixed_word(thread, kFunctionTableHandleOffset);
  if (!handle) return 0;
  const std::string sub_count = std::to_string(script.subs.size());
  if (*handle == 0 || !thread.record_tables.contains(store_map_key(thread, *handle))) {
    QM_LOG_FIELDS(Level::Warn, kScenarioTarget, ({"subs", sub_count}), "TCS function table is not open");
    return 0;
  }
  const std::uint32_t script_index = fixed_word(thread, kLoadingScriptIndexOffset).value_or(0);
  const std::uint32_t base = translate_vm_address(thread, load_address);
  if (debug_switch_on())
    QM_LOG_FIELDS(Level::Info, kScenarioTarget,
                  ({"script_index", std::to_string(script_index)}, {"tcs_base", std::to_string(base)},
                   {"subs", sub_count}),
                  "ScenarioRegisterFunctions");
  // One block carries each record in turn; the table keeps its own copy of every insert.
  const std::uint32_t block = heap_alloc(thread, 8);
  if (block == 0) {
    // Nothing may be written through a null block: the subs stay unregistered, as with a closed table.
    QM_LOG_FIELDS(Level::Warn, kScenarioTarget, ({"subs", sub_count}),
                  "TCS function table record block could not be allocated");
    return 0;
  }
  const std::uint32_t code_base = add_saturating(base, script.code_offset);
  for (const script::ScriptSub& sub : script.subs) {
    QM_TRY(write_vm_int(thread, block, 2, script_index));
    QM_TRY(write_vm_int(thread, block + 4, 2, add_saturating(code_base, sub.address)));
    QM_TRY(Sys80_D2_RecordTableInsert(thread, *handle, VmValue::Str(sub.name), block));
  }
  return script.subs.size();
}

}  // namespace

std::size_t recode_scenario_strings(VmThread& thread, std::uint32_t load_address, std::uint64_t file_length,
                                    std::span<const script::ScenarioInstruction> instructions) {
  if (!variant_recodes_scenario_strings(thread.engine_variant) || vm_strings_are_utf8(thread) ||
      instructions.empty())
    return 0;
  std::optional<std::uint64_t> area_start;
  for (const script::ScenarioInstruction& instruction : instructions)
    for (const script::ScriptStringRef& ref : instruction.strings)
      area_start = std::min<std::uint64_t>(area_start.value_or(ref.position), ref.position);
  if (!area_start || *area_start >= file_length) return 0;

  const script::TextEncoding target = thread.game_text_encoding.value_or(script::TextEncoding::ShiftJis);
  const std::uint32_t base = translate_vm_address(thread, load_address);
  thread.window1_mark = kWindowSize;
  thread.window2_mark = kWindowSize;
  if (base == kInvalidOffset || !platform::range_fits(base, file_length, thread.memory.size())) return 0;

  std::uint8_t* const memory = thread.memory.data();
  std::size_t count = 0;
  std::uint64_t at = *area_start;
  while (at < file_length) {
    const std::uint8_t* start = memory + base + at;
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(start, 0, file_length - at));
    if (!nul) break;
    const std::size_t length = static_cast<std::size_t>(nul - start);
    if (const auto recoded = recode_utf8_text(std::span(start, length), target)) {
      // The recoded text is never longer than the old one; its NUL and the freed bytes become zeros.
      std::uint8_t* out = memory + base + at;
      std::memcpy(out, recoded->data(), recoded->size());
      std::memset(out + recoded->size(), 0, length - recoded->size());
      note_vm_write(thread, add_saturating(load_address, at), length);
      ++count;
    }
    at += length + 1;
  }
  return count;
}

std::size_t recode_read_scenario(VmThread& thread, std::uint32_t load_address, std::span<const std::uint8_t> bytes) {
  if (!variant_recodes_scenario_strings(thread.engine_variant) || vm_strings_are_utf8(thread) ||
      !script::has_compiled_script_magic(bytes))
    return 0;
  const auto script = script::parse_compiled_script(bytes);
  if (!script) return 0;
  return recode_scenario_strings(thread, load_address, bytes.size(), script->instructions);
}

std::expected<void, VmError> preprocess_loaded_scenario(VmThread& thread, std::string_view script_name,
                                                        std::uint32_t load_address,
                                                        std::span<const std::uint8_t> bytes) {
  auto script = script::parse_compiled_script(bytes);
  if (!script) return {};
  const std::uint64_t n = bytes.size();

  const std::size_t recoded = recode_scenario_strings(thread, load_address, n, script->instructions);
  const std::uint32_t base = translate_vm_address(thread, load_address);
  if (recoded > 0 && base != kInvalidOffset && platform::range_fits(base, n, thread.memory.size())) {
    // The strings now read as the recoded bytes; the typed strings and listing follow them.
    if (auto reparsed = script::parse_compiled_script(thread.memory.span().subspan(base, n)))
      script = std::move(reparsed);
  }

  register_scenario_image(thread, *script, script_name, base, n);
  const std::size_t direct_strings = register_typed_strings(thread, *script, load_address);
  const std::size_t registered = QM_TRY(register_subs(thread, *script, load_address));

  QM_LOG_FIELDS(Level::Info, kScenarioTarget,
                ({"script_name", std::string(script_name)}, {"bytes", std::to_string(n)}, {"base", hex8(load_address)},
                 {"code_start", fmt::format("0x{:X}", script->code_offset)},
                 {"code_end", fmt::format("0x{:X}", script->main_end)},
                 {"namespaces", std::to_string(script->namespaces.size())},
                 {"subs", std::to_string(script->subs.size())},
                 {"commands", std::to_string(script->instructions.size())},
                 {"direct_strings", std::to_string(direct_strings)}, {"registered_subs", std::to_string(registered)},
                 {"recoded_strings", std::to_string(recoded)}),
                "ScenarioLoadedFilePreprocess");
  return {};
}

std::uint32_t scenario_descriptor_copy_align(const VmThread& thread, std::uint32_t source, std::uint32_t count) {
  // Some games copy a 100-byte descriptor from an address two bytes past an 8-byte boundary that lies
  // six bytes before the descriptor proper. The words there then look like a large value, a small size
  // and a small count; copying from six bytes further on keeps the game from taking that garbage for
  // the descriptor.
  constexpr std::uint32_t kDescriptorBytes = 100;
  constexpr std::uint32_t kMisalignment = 6;
  if (count != kDescriptorBytes || source % 8 != 2) return source;
  const auto w0 = read_vm_int(thread, source, 2);
  const auto w6 = read_vm_int(thread, add_saturating(source, 6), 2);
  const auto w10 = read_vm_int(thread, add_saturating(source, 10), 2);
  if (!w0 || !w6 || !w10) return source;
  if (!(*w10 <= 0x10000 && *w0 >= 0x1000000 && *w6 <= 0x1000)) return source;
  const std::uint32_t adjusted = add_saturating(source, kMisalignment);
  QM_LOG_FIELDS(Level::Debug, "quillmere_vm::records",
                ({"src", hex8(source)}, {"adjusted", hex8(adjusted)}, {"first", hex8(*w6)}, {"second", hex8(*w10)}),
                "ScenarioDescriptorCopyAlign");
  return adjusted;
}

}  // namespace quillmere::vm
