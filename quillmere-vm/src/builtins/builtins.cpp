/*
 * Turns the group and number of a system call into a handler and runs it. For each of the two
 * groups, a list of number ranges and a list of handler rows are folded at compile time into one
 * array indexed by call number, where a null entry means the number is no built-in. Two
 * compile-time checks hold the ranges and rows to the same set of numbers. Each lookup goes
 * through find_handler, which also applies the engine variant; a caller can ask whether a call is
 * built in, fetch the handler and run it later, or do both at once with try_vm_builtin. The
 * argument pops at the top serve the handlers, which take their arguments from the thread's stack.
 */
#include "quillmere-vm/src/builtins/builtins.hpp"

#include <array>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "quillmere-script/src/native_abi.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm {

namespace builtins {

// Takes one value off the stack whatever the outcome, so a handler must pop its arguments in stack
// order and not retry after an error.
std::expected<std::string, VmError> pop_text(BuiltinCall& c) {
  const VmValue value = pop_value(c.thread);
  // None and Program are settled before the conversion and can't fail. Int 0 and Ptr 0 get no
  // special treatment here; they go on to the conversion like other addresses.
  if (value.is_none() || value.is_program()) return std::string();
  return string_arg_from_value(c.thread, value);
}

// Has three outcomes: an error when the conversion fails, an empty optional when no text was
// given, or the text itself. Callers must test the error before the optional. Like pop_text, it
// uses up one value in each case.
std::expected<std::optional<std::string>, VmError> pop_optional_text(BuiltinCall& c) {
  const VmValue value = pop_value(c.thread);
  // A Program counts as nothing here too, where pop_text gives empty text. The type is tested
  // before int_view so that only an Int or Ptr is compared with zero; a Func goes on to the
  // conversion.
  if (value.is_none() || value.is_program() || ((value.is_int() || value.is_ptr()) && value.int_view() == 0))
    return std::optional<std::string>();
  auto text = string_arg_from_value(c.thread, value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

VmError service_error(std::string text) { return VmError::text(std::move(text)); }

// Pops no arguments and changes no state; it only reads the group and number from the call. The
// number is printed with at least two uppercase hex digits, so 12 appears as 0x0C.
BuiltinResult not_implemented(BuiltinCall& c) {
  return std::unexpected(VmError::text(fmt::format("built-in {}:0x{:02X} ({}) is not implemented yet",
                                                   script::native_group_label(c.group), c.number,
                                                   script::catalogue_call_name(c.group, c.number))));
}

}  // namespace builtins

namespace {

using builtins::BuiltinHandler;
using namespace builtins;

// Both ends are included, and a single number has first equal to last. {0x09, 0x0D} covers five
// numbers, while its neighbours 0x08 and 0x0E lie in no range of group 0x80 and so are not
// built-ins.
struct Range {
  std::uint16_t first;
  std::uint16_t last;
};

// The built-in numbers of each group; every one of them has an entry, built or not yet.
constexpr Range kSys80Builtins[] = {
    {0x00, 0x02}, {0x04, 0x07}, {0x09, 0x0D}, {0x0F, 0x0F}, {0x11, 0x12}, {0x20, 0x21}, {0x25, 0x26},
    {0x2B, 0x2B}, {0x33, 0x33}, {0x36, 0x3B}, {0x3D, 0x3D}, {0x53, 0x53}, {0x62, 0x62}, {0x6D, 0x6D},
    {0x70, 0x71}, {0x74, 0x74}, {0x78, 0x7B}, {0x80, 0x85}, {0x88, 0x8B}, {0x90, 0x91}, {0x94, 0x9A},
    {0x9C, 0x9E}, {0xB0, 0xB1}, {0xB4, 0xB6}, {0xC0, 0xC1}, {0xC4, 0xC5}, {0xCF, 0xCF}, {0xD0, 0xD4},
    {0xD8, 0xDE}, {0xE0, 0xE3}, {0xE8, 0xEA}, {0xEC, 0xEC}, {0xF0, 0xFE},
};
// Kept apart from the group 0x80 list because the same number can differ between groups: 0x20 is a
// built-in of group 0x80 but not of 0x81.
constexpr Range kSys81Builtins[] = {
    {0x00, 0x00}, {0x04, 0x04}, {0x07, 0x11}, {0x14, 0x14}, {0x16, 0x19}, {0x1B, 0x1B}, {0x1D, 0x1F},
    {0x21, 0x21}, {0x28, 0x2D}, {0x2F, 0x32}, {0x35, 0x3F}, {0x44, 0x44}, {0x60, 0x65}, {0x68, 0x6B},
    {0x6D, 0x6F}, {0xB0, 0xB0}, {0xB7, 0xB7}, {0xD0, 0xD5}, {0xD8, 0xD8}, {0xDA, 0xDA}, {0xE0, 0xE0},
    {0xE9, 0xEA}, {0xEC, 0xED}, {0xF2, 0xF2}, {0xF7, 0xF7},
};

// One more than the highest number in the ranges, so 0xFE gives 255. A range or row beyond it
// would index outside the array during constant evaluation, which doesn't compile, so this must
// grow with the ranges.
constexpr std::size_t kSys80Entries = 255;  // 0x00..0xFE
constexpr std::size_t kSys81Entries = 248;  // 0x00..0xF7

// The built-ins that exist; the rest of the built-in numbers answer "not implemented yet".
constexpr std::pair<std::uint16_t, BuiltinHandler> kSys80Built[] = {
    {0x00, Sys80_00_Srand},
    {0x01, Sys80_01_Rand},
    {0x02, Sys80_02_RandMax},
    {0x04, Sys80_04_GetEngineTick},
    {0x05, Sys80_05_QueryPerformanceCounterNs},
    {0x06, Sys80_06_SetPerformanceProfiling},
    {0x07, Sys80_07_ReadPerformanceMetric},
    {0x09, Sys80_09_QueryPresentationState},
    {0x0A, Sys80_0A_CopyGraphicsCapabilities},
    {0x0B, Sys80_0B_QueryGraphicsMemoryMetric},
    {0x0C, Sys80_0C_GetLocalTime},
    {0x0D, Sys80_0D_GetPhysicalMemory},
    {0x0F, Sys80_0F_QueryWindowActive},
    {0x11, Sys80_11_QueryKeyDown},
    {0x12, Sys80_12_SumInputDescriptorState},
    {0x20, Sys80_20_Alloc},
    {0x21, Sys80_21_Free},
    {0x25, Sys80_25_EnumerateFiles},
    {0x26, Sys80_26_EnumerateDirectories},
    {0x2B, Sys80_2B_SplitPath},
    {0x33, Sys80_33_DeleteFile},
    {0x36, Sys80_36_SetAdditionalResourceSearch},
    {0x37, Sys80_37_PrependResourceSearchPath},
    {0x38, Sys80_38_RegisterCompositeArchive},
    {0x39, Sys80_39_SetValidatedFileRoot},
    {0x3A, Sys80_3A_GetSpecialFolder},
    {0x3B, Sys80_3B_OpenFileDialog},
    {0x3D, Sys80_3D_GetConfiguredRoot},
    {0x53, Sys80_53_ArmNextBinaryAsync},
    {0x62, Sys80_62_ConfigureFullscreenHotkeys},
    {0x6D, Sys80_6D_QueryDroppedFile},
    {0x70, Sys80_70_AllocateGlobalConfig},
    {0x71, Sys80_71_ClearGlobalConfig},
    {0x74, Sys80_74_SetSaveDataIntegrity},
    {0x78, Sys80_78_SaveConfigSlot},
    {0x79, Sys80_79_LoadConfigSlot},
    {0x7A, Sys80_7A_ReadConfigSlotHeader},
    {0x7B, Sys80_7B_ValidateConfigSlot},
    {0x80, Sys80_80_LoadGlobalUserData},
    {0x81, Sys80_81_SaveGlobalUserData},
    {0x82, Sys80_82_WriteGlobalDataBlock},
    {0x83, Sys80_83_ReadGlobalDataBlock},
    {0x84, Sys80_84_InternResourceName},
    {0x85, Sys80_85_ResourceNameExists},
    {0x88, Sys80_88_CreateOrResizeReadFlagTable},
    {0x89, Sys80_89_SetReadFlagBit},
    {0x8A, Sys80_8A_SetReadFlagRange},
    {0x8B, Sys80_8B_QueryReadFlagBit},
    {0x90, Sys80_90_ResetStructuredHistory},
    {0x91, Sys80_91_StructuredHistoryCount},
    {0x94, Sys80_94_AppendStructuredHistoryFields},
    {0x95, read_structured_history_call},
    {0x96, Sys80_96_AppendStructuredHistoryRecord},
    {0x97, read_structured_history_call},
    {0x98, Sys80_98_IndexedRecordOpen},
    {0x99, Sys80_99_IndexedRecordClose},
    {0x9A, Sys80_9A_IndexedRecordCount},
    {0x9C, Sys80_9C_IndexedRecordPush},
    {0x9D, Sys80_9D_IndexedRecordLoad},
    {0x9E, Sys80_9E_IndexedRecordRemove},
    {0xB0, exclusion_section_call},
    {0xB1, exclusion_section_call},
    {0xB4, Sys80_B4_WaitExclusionSection},
    {0xB5, exclusion_section_call},
    {0xB6, exclusion_section_call},
    {0xC0, Sys80_C0_EncodeData},
    {0xC1, Sys80_C1_DecodeSdcBuffer},
    {0xC4, Sys80_C4_EncodeStructArray},
    {0xC5, Sys80_C5_DecodeStructArray},
    {0xCF, Sys80_CF_DecodeData},
    {0xD0, Sys80_D0_RecordTableOpen},
    {0xD1, Sys80_D1_RecordTableClose},
    {0xD2, Sys80_D2_RecordTableInsert},
    {0xD3, Sys80_D3_RecordTableRemove},
    {0xD4, Sys80_D4_RecordTableFetch},
    {0xD8, Sys80_D8_ClearStringNamespaces},
    {0xD9, Sys80_D9_StringNamespaceCount},
    {0xDA, Sys80_DA_ReplaceStringNamespace},
    {0xDB, Sys80_DB_SerializeStringNamespace},
    {0xDC, Sys80_DC_InternStringNamespace},
    {0xDD, Sys80_DD_CopyIndexedNamespaceEntry},
    {0xDE, Sys80_DE_StringNamespaceEntryLength},
    {0xE0, launch_external_program},
    {0xE1, Sys80_E1_RestartWithCommand},
    {0xE2, launch_external_program},
    {0xE3, Sys80_E3_ShellOpen},
    {0xE8, Sys80_E8_WriteGameId},
    {0xE9, Sys80_E9_HashFile},
    {0xEA, Sys80_EA_SetUninstallerProduct},
    {0xEC, Sys80_EC_Uncatalogued},
    {0xF0, Sys80_F0_ShowInputDialog},
    {0xF1, Sys80_F1_ShowInstallerDialog},
    {0xF2, Sys80_F2_RunInstallerWorkflow},
    {0xF3, Sys80_F3_RunShortcutInstallerWorkflow},
    {0xF4, uninstall_list_call},
    {0xF5, uninstall_list_call},
    {0xF6, Sys80_F6_RemoveInstallerShortcuts},
    {0xF7, Sys80_F7_CreateShortcut},
    {0xF8, Sys80_F8_ReadInstalledFolder},
    {0xF9, Sys80_F9_DeleteInstalledRegistryKey},
    {0xFA, Sys80_FA_ReadWindowsPathFile},
    {0xFB, Sys80_FB_WriteWindowsDirectory},
    {0xFC, Sys80_FC_RegisterFileAssociation},
    {0xFD, Sys80_FD_QueryLauncherMode},
    {0xFE, Sys80_FE_InstallerFeatureAvailable},
};
// The number in the row decides where a handler stands, not the digits in its name. Rows may share
// a handler, as 0x28 to 0x2B do; the number carried in BuiltinCall then tells the calls apart.
constexpr std::pair<std::uint16_t, BuiltinHandler> kSys81Built[] = {
    {0x00, Sys81_00_SetStringsMode},
    {0x04, Sys81_04_SetClockJumpThreshold},
    {0x07, Sys81_07_CopyCoordinateSlot},
    {0x08, Sys81_08_GetUserName},
    {0x09, Sys81_09_GetComputerName},
    {0x0A, Sys81_0A_GetCpuBrand},
    {0x0B, Sys81_0B_GetCpuDisplayInfo},
    {0x0C, Sys81_0C_GetOsVersion},
    {0x0D, Sys81_0D_GetPhysicalMemoryMb},
    {0x0E, Sys81_0E_GetAdjustedDesktopDimensions},
    {0x0F, Sys81_0F_IsMainWindowMinimized},
    {0x10, Sys81_10_SwapInputBinding},
    {0x11, Sys81_11_CopyKeyboardState},
    {0x14, Sys81_14_SetKeyboardPollingOverride},
    {0x16, Sys81_16_ConfigurePointerHistory},
    {0x17, answer_zero_after_pops},
    {0x18, answer_zero_after_pops},
    {0x19, answer_zero_after_pops},
    {0x1B, Sys81_1B_SetControllerWakeEntry},
    {0x1D, answer_zero_after_pops},
    {0x1E, Sys81_1E_InjectMouseClick},
    {0x1F, Sys81_1F_SetMessageAuxiliaryInputMask},
    {0x21, Sys81_21_RegisterText},
    {0x28, resource_stream_call},
    {0x29, resource_stream_call},
    {0x2A, resource_stream_call},
    {0x2B, resource_stream_call},
    {0x2C, Sys81_2C_GetFileTimes},
    {0x2D, Sys81_2D_SetFileTimes},
    {0x2F, Sys81_2F_TestPathWritable},
    {0x30, Sys81_30_ReadResourceBinary},
    {0x31, Sys81_31_InternetRead},
    {0x32, Sys81_32_DirectFileRead},
    {0x35, Sys81_35_ResourceSize},
    {0x36, Sys81_36_EnumerateDriveTypes},
    {0x37, Sys81_37_GetDiskFreeMb},
    {0x38, Sys81_38_ShowResourceFileDialog},
    {0x39, Sys81_39_EnumerateResources},
    {0x3A, Sys81_3A_BrowseFolder},
    {0x3B, Sys81_3B_ShowResourceList},
    {0x3C, Sys81_3C_ResourceExists},
    {0x3D, Sys81_3D_GetVolumeLabel},
    {0x3E, Sys81_3E_QueryDevicePowerState},
    {0x3F, Sys81_3F_WriteGameExecutable},
    {0x44, Sys81_44_CreateChildThread},
    {0x60, Sys81_60_ConfigureScreenMode},
    {0x61, Sys81_61_QueryEffectiveDisplayMode},
    {0x62, Sys81_62_SetMonitorAdapterMode},
    {0x63, Sys81_63_SetConfigInputMode},
    {0x64, Sys81_64_ConfigureLogicalScreenSize},
    {0x65, Sys81_65_SetWindowCenterLock},
    {0x68, Sys81_68_SwapPauseOnDeactivate},
    {0x69, Sys81_69_SetPrintScreenHotkeyCapture},
    {0x6A, Sys81_6A_SetErrorCaptureMode},
    {0x6B, Sys81_6B_CopyCapturedError},
    {0x6D, Sys81_6D_QueryPixelShaderVersion},
    {0x6E, Sys81_6E_UncaughtExceptionActive},
    {0x6F, Sys81_6F_SetBicubicShader},
    {0xB0, Sys81_B0_WideStringDistance},
    {0xB7, Sys81_B7_ShiftJisToUtf16},
    {0xD0, Sys81_D0_BlobTableOpen},
    {0xD1, Sys81_D1_BlobTableClose},
    {0xD2, Sys81_D2_BlobTableStore},
    {0xD3, Sys81_D3_BlobTableRemove},
    {0xD4, Sys81_D4_BlobTableFetch},
    {0xD5, Sys81_D5_BlobTableEnumerate},
    {0xD8, Sys81_D8_LoadSentenceTable},
    {0xDA, Sys81_DA_LookupSentence},
    {0xE0, Sys81_E0_LaunchProcessWait},
    {0xE9, Sys81_E9_UpdateRollingHash},
    {0xEA, Sys81_EA_Md5},
    {0xEC, Sys81_EC_CreateNamedMutex},
    {0xED, Sys81_ED_ReleaseNamedMutex},
    {0xF2, Sys81_F2_RunInstallationProcedure},
    {0xF7, Sys81_F7_CreateSpecialFolderShortcut},
};

// Only the table size N is given by the caller; the lengths of both lists are deduced, so adding a
// row needs no count changed.
template <std::size_t N, std::size_t R, std::size_t B>
constexpr std::array<BuiltinHandler, N> make_table(const Range (&ranges)[R],
                                                   const std::pair<std::uint16_t, BuiltinHandler> (&built)[B]) {
  // The empty braces set each entry to null, and numbers in no range keep it. Lookups rely on that
  // null to report that a call is not a built-in.
  std::array<BuiltinHandler, N> table{};
  // This fill has to come before the handler rows. In the other order it would overwrite each real
  // handler with not_implemented.
  for (const Range& range : ranges)
    for (std::uint16_t n = range.first; n <= range.last; ++n) table[n] = not_implemented;
  // Row order doesn't matter as long as numbers are unique; with a repeated number the later row
  // would win without notice.
  for (const auto& [number, handler] : built) table[number] = handler;
  return table;
}

constexpr std::array<BuiltinHandler, kSys80Entries> kSys80Table = make_table<kSys80Entries>(kSys80Builtins, kSys80Built);
constexpr std::array<BuiltinHandler, kSys81Entries> kSys81Table = make_table<kSys81Entries>(kSys81Builtins, kSys81Built);

// Every built handler stands on a built-in number (a handler outside the ranges would be a table fault).
constexpr bool built_rows_are_builtins() {
  // Only the row's number matters here. Without this check a row for 0x03, say, would turn a
  // number outside the ranges into a built-in.
  for (const auto& [number, handler] : kSys80Built) {
    bool found = false;
    for (const Range& r : kSys80Builtins) found = found || (number >= r.first && number <= r.last);
    if (!found) return false;
  }
  for (const auto& [number, handler] : kSys81Built) {
    bool found = false;
    for (const Range& r : kSys81Builtins) found = found || (number >= r.first && number <= r.last);
    if (!found) return false;
  }
  return true;
}
static_assert(built_rows_are_builtins());

// Every built-in number has its handler: the not-implemented fill is only a guard for a row a later
// table change forgets.
constexpr bool every_builtin_is_built() {
  // Null entries pass, since a gap is not a missing handler. Together with the check above, this
  // means a new built-in needs both lists changed: for 0x8C in group 0x80, extending {0x88, 0x8B}
  // alone fails here, and adding the row alone fails there.
  for (std::size_t n = 0; n < kSys80Entries; ++n)
    if (kSys80Table[n] == not_implemented) return false;
  for (std::size_t n = 0; n < kSys81Entries; ++n)
    if (kSys81Table[n] == not_implemented) return false;
  return true;
}
static_assert(every_builtin_is_built());

// Sys81 0x00, 0x21, 0xD8 and 0xDA are built-ins only for the games of engine variants 1 and 2.
constexpr bool variant_bound(std::uint16_t number) {
  // Looks at the number only, so the caller must have settled on group 0x81 first. In group 0x80,
  // number 0x00 is available to each variant.
  return number == 0x00 || number == 0x21 || number == 0xD8 || number == 0xDA;
}

// Gives null for an unknown group, a number past the table, a gap in the ranges, or a call the
// variant lacks. It depends on its three arguments alone and touches neither thread nor stack.
BuiltinHandler find_handler(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number) {
  // Call numbers are 16 bits wide, so one such as 0x100 must be turned away before indexing.
  if (group == 0x80) return number < kSys80Entries ? kSys80Table[number] : nullptr;
  if (group != 0x81 || number >= kSys81Entries) return nullptr;
  // The table holds these handlers whatever the variant, so this test must come before the read
  // below. With variant 0, 0x81:0x21 gives null although its entry is filled.
  if (variant_bound(number) && engine_variant != 1 && engine_variant != 2) return nullptr;
  return kSys81Table[number];
}

}  // namespace

bool is_vm_builtin(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number) {
  return find_handler(engine_variant, group, number) != nullptr;
}

// A handler that is kept for later belongs to the variant it was looked up with; under another
// variant the same group and number may give null.
builtins::BuiltinHandler vm_builtin_handler(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number) {
  return find_handler(engine_variant, group, number);
}

// The handler must not be null, and group and number must be those it was looked up with, because
// handlers shared by several numbers have only these to go by.
std::expected<VmValue, VmError> run_vm_builtin(builtins::BuiltinHandler handler, VmThread& thread, RuntimeHost& runtime,
                                               std::uint8_t group, std::uint16_t number) {
  // The call record lives on this stack frame and holds references to the caller's thread and
  // runtime, so a handler must not keep its address after returning.
  BuiltinCall call{thread, runtime, group, number};
  return handler(call);
}

// An empty optional means the call is not a built-in, which differs from a built-in that answers
// with a None value. A handler's failure comes back as the error.
std::expected<std::optional<VmValue>, VmError> try_vm_builtin(VmThread& thread, RuntimeHost& runtime, std::uint8_t group,
                                                              std::uint16_t number) {
  const BuiltinHandler handler = find_handler(thread.engine_variant, group, number);
  // Nothing has been popped at this point, so the caller still finds the arguments in place and
  // can pass the call on elsewhere.
  if (handler == nullptr) return std::optional<VmValue>();
  BuiltinCall call{thread, runtime, group, number};
  auto result = handler(call);
  // Arguments the handler popped before failing are not put back here.
  if (!result) return std::unexpected(std::move(result.error()));
  return std::optional<VmValue>(std::move(*result));
}

}  // namespace quillmere::vm
