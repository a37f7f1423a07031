#pragma once
// What a built-in system call works with, the argument pops they share, and the handlers of the
// built-in families (one source file per family). Inside builtins/ only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm::builtins {

struct BuiltinCall {
  VmThread& thread;
  RuntimeHost& runtime;
  std::uint8_t group;
  std::uint16_t number;
};

using BuiltinResult = std::expected<VmValue, VmError>;
using BuiltinHandler = BuiltinResult (*)(BuiltinCall&);

// A popped value as text (UTF-8): a Str as it is, an Int, Ptr or Func as the address of a C string, a
// Program or None as the empty text.
[[nodiscard]] std::expected<std::string, VmError> pop_text(BuiltinCall& c);
// As pop_text, but Int 0, Ptr 0 and None give nothing.
[[nodiscard]] std::expected<std::optional<std::string>, VmError> pop_optional_text(BuiltinCall& c);
// A data service's failure as the call's.
[[nodiscard]] VmError service_error(std::string text);

// The built-ins of the families not built yet: they fail naming the call.
BuiltinResult not_implemented(BuiltinCall& c);

// The VM's primary root: the thread's when a script set one, else the runtime's default.
[[nodiscard]] std::string vm_configured_root(const VmThread& thread, RuntimeHost& runtime);
// Whether a path starts with a virtual root ("mvk-resource" or "mvk-user", any case, then "/" or "\").
[[nodiscard]] bool has_virtual_root_prefix(std::string_view path);

// The job classes of the results delivered at the next poll.
inline constexpr std::uint8_t kJobDecodeData = 4;
inline constexpr std::uint8_t kJobExclusion = 5;
inline constexpr std::uint8_t kJobReadBinary = 7;
inline constexpr std::uint8_t kJobInstallation = 13;
// Installs a job that pushes `output` at the thread's next poll.
void install_result_job(BuiltinCall& c, std::uint8_t job_index, std::int32_t output, std::uint32_t extra);

// The longest common subsequence of two wide strings, refused (nothing) above 2^24 compared cells.
inline constexpr std::uint64_t kCommonSubsequenceCellLimit = 1u << 24;
[[nodiscard]] std::optional<std::uint32_t> bounded_common_subsequence_length(std::span<const std::uint16_t> a,
                                                                             std::span<const std::uint16_t> b);

// The runtime's processor record, built on first use.
[[nodiscard]] const ProcessorRecord& cached_processor_record(RuntimeHost& runtime);

// --- Input, files and search paths, configuration, exclusion sections ---
BuiltinResult Sys80_11_QueryKeyDown(BuiltinCall& c);
BuiltinResult Sys80_12_SumInputDescriptorState(BuiltinCall& c);
BuiltinResult Sys80_33_DeleteFile(BuiltinCall& c);
BuiltinResult resource_stream_call(BuiltinCall& c);  // Sys81 0x28-0x2B
BuiltinResult Sys80_36_SetAdditionalResourceSearch(BuiltinCall& c);
BuiltinResult Sys80_37_PrependResourceSearchPath(BuiltinCall& c);
BuiltinResult Sys80_62_ConfigureFullscreenHotkeys(BuiltinCall& c);
BuiltinResult exclusion_section_call(BuiltinCall& c);  // 0xB0, 0xB1, 0xB5, 0xB6
BuiltinResult Sys80_EC_Uncatalogued(BuiltinCall& c);
BuiltinResult Sys80_FD_QueryLauncherMode(BuiltinCall& c);
BuiltinResult Sys80_FE_InstallerFeatureAvailable(BuiltinCall& c);
BuiltinResult Sys81_11_CopyKeyboardState(BuiltinCall& c);
BuiltinResult Sys81_1E_InjectMouseClick(BuiltinCall& c);
BuiltinResult Sys81_31_InternetRead(BuiltinCall& c);
BuiltinResult Sys81_44_CreateChildThread(BuiltinCall& c);
BuiltinResult Sys81_61_QueryEffectiveDisplayMode(BuiltinCall& c);
BuiltinResult Sys81_64_ConfigureLogicalScreenSize(BuiltinCall& c);

// --- Random numbers, clocks and the profiler ---
BuiltinResult Sys80_00_Srand(BuiltinCall& c);
BuiltinResult Sys80_01_Rand(BuiltinCall& c);
BuiltinResult Sys80_02_RandMax(BuiltinCall& c);
BuiltinResult Sys80_04_GetEngineTick(BuiltinCall& c);
BuiltinResult Sys80_05_QueryPerformanceCounterNs(BuiltinCall& c);
BuiltinResult Sys80_06_SetPerformanceProfiling(BuiltinCall& c);
BuiltinResult Sys80_07_ReadPerformanceMetric(BuiltinCall& c);
BuiltinResult Sys80_09_QueryPresentationState(BuiltinCall& c);
BuiltinResult Sys80_0C_GetLocalTime(BuiltinCall& c);

// --- Processor and system information ---
BuiltinResult Sys80_0A_CopyGraphicsCapabilities(BuiltinCall& c);
BuiltinResult Sys80_0B_QueryGraphicsMemoryMetric(BuiltinCall& c);
BuiltinResult Sys80_0D_GetPhysicalMemory(BuiltinCall& c);
BuiltinResult Sys80_0F_QueryWindowActive(BuiltinCall& c);
BuiltinResult Sys81_08_GetUserName(BuiltinCall& c);
BuiltinResult Sys81_09_GetComputerName(BuiltinCall& c);
BuiltinResult Sys81_0A_GetCpuBrand(BuiltinCall& c);
BuiltinResult Sys81_0B_GetCpuDisplayInfo(BuiltinCall& c);
BuiltinResult Sys81_0C_GetOsVersion(BuiltinCall& c);
BuiltinResult Sys81_0D_GetPhysicalMemoryMb(BuiltinCall& c);
BuiltinResult Sys81_0E_GetAdjustedDesktopDimensions(BuiltinCall& c);
BuiltinResult Sys81_0F_IsMainWindowMinimized(BuiltinCall& c);
BuiltinResult Sys81_6D_QueryPixelShaderVersion(BuiltinCall& c);
BuiltinResult Sys81_6E_UncaughtExceptionActive(BuiltinCall& c);

// --- Global memory and text conversion ---
BuiltinResult Sys80_20_Alloc(BuiltinCall& c);
BuiltinResult Sys80_21_Free(BuiltinCall& c);
BuiltinResult Sys81_B0_WideStringDistance(BuiltinCall& c);
BuiltinResult Sys81_B7_ShiftJisToUtf16(BuiltinCall& c);

// --- Digests ---
BuiltinResult Sys80_E9_HashFile(BuiltinCall& c);
BuiltinResult Sys81_E9_UpdateRollingHash(BuiltinCall& c);
BuiltinResult Sys81_EA_Md5(BuiltinCall& c);

// --- Shared system state: settings, bindings, mutexes, registered text ---
BuiltinResult Sys81_00_SetStringsMode(BuiltinCall& c);
BuiltinResult Sys81_04_SetClockJumpThreshold(BuiltinCall& c);
BuiltinResult Sys81_07_CopyCoordinateSlot(BuiltinCall& c);
BuiltinResult Sys81_10_SwapInputBinding(BuiltinCall& c);
BuiltinResult Sys81_14_SetKeyboardPollingOverride(BuiltinCall& c);
BuiltinResult Sys81_16_ConfigurePointerHistory(BuiltinCall& c);
BuiltinResult answer_zero_after_pops(BuiltinCall& c);  // 0x17 (4 pops), 0x18, 0x19 (1), 0x1D (2)
BuiltinResult Sys81_1B_SetControllerWakeEntry(BuiltinCall& c);
BuiltinResult Sys81_1F_SetMessageAuxiliaryInputMask(BuiltinCall& c);
BuiltinResult Sys81_21_RegisterText(BuiltinCall& c);
BuiltinResult Sys81_60_ConfigureScreenMode(BuiltinCall& c);
BuiltinResult Sys81_62_SetMonitorAdapterMode(BuiltinCall& c);
BuiltinResult Sys81_63_SetConfigInputMode(BuiltinCall& c);
BuiltinResult Sys81_65_SetWindowCenterLock(BuiltinCall& c);
BuiltinResult Sys81_68_SwapPauseOnDeactivate(BuiltinCall& c);
BuiltinResult Sys81_69_SetPrintScreenHotkeyCapture(BuiltinCall& c);
BuiltinResult Sys81_6A_SetErrorCaptureMode(BuiltinCall& c);
BuiltinResult Sys81_6B_CopyCapturedError(BuiltinCall& c);
BuiltinResult Sys81_6F_SetBicubicShader(BuiltinCall& c);
BuiltinResult Sys81_EC_CreateNamedMutex(BuiltinCall& c);
BuiltinResult Sys81_ED_ReleaseNamedMutex(BuiltinCall& c);

// --- Files, folders, paths and other programs ---
BuiltinResult Sys80_25_EnumerateFiles(BuiltinCall& c);
BuiltinResult Sys80_26_EnumerateDirectories(BuiltinCall& c);
BuiltinResult Sys80_2B_SplitPath(BuiltinCall& c);
BuiltinResult Sys80_38_RegisterCompositeArchive(BuiltinCall& c);
BuiltinResult Sys80_39_SetValidatedFileRoot(BuiltinCall& c);
BuiltinResult Sys80_3A_GetSpecialFolder(BuiltinCall& c);
BuiltinResult Sys80_3D_GetConfiguredRoot(BuiltinCall& c);
BuiltinResult Sys80_6D_QueryDroppedFile(BuiltinCall& c);
BuiltinResult Sys80_E8_WriteGameId(BuiltinCall& c);
BuiltinResult Sys80_FA_ReadWindowsPathFile(BuiltinCall& c);
BuiltinResult Sys80_FB_WriteWindowsDirectory(BuiltinCall& c);
BuiltinResult Sys81_2C_GetFileTimes(BuiltinCall& c);
BuiltinResult Sys81_2D_SetFileTimes(BuiltinCall& c);
BuiltinResult Sys81_2F_TestPathWritable(BuiltinCall& c);
BuiltinResult Sys81_32_DirectFileRead(BuiltinCall& c);
BuiltinResult Sys81_35_ResourceSize(BuiltinCall& c);
BuiltinResult Sys81_36_EnumerateDriveTypes(BuiltinCall& c);
BuiltinResult Sys81_37_GetDiskFreeMb(BuiltinCall& c);
BuiltinResult Sys81_39_EnumerateResources(BuiltinCall& c);
BuiltinResult Sys81_3C_ResourceExists(BuiltinCall& c);
BuiltinResult Sys81_3D_GetVolumeLabel(BuiltinCall& c);
BuiltinResult Sys81_3E_QueryDevicePowerState(BuiltinCall& c);
BuiltinResult Sys81_3F_WriteGameExecutable(BuiltinCall& c);
BuiltinResult launch_external_program(BuiltinCall& c);  // 0xE0, 0xE2
BuiltinResult Sys80_E1_RestartWithCommand(BuiltinCall& c);
BuiltinResult Sys80_E3_ShellOpen(BuiltinCall& c);
BuiltinResult Sys81_E0_LaunchProcessWait(BuiltinCall& c);

// --- Deferred results ---
BuiltinResult Sys80_53_ArmNextBinaryAsync(BuiltinCall& c);
BuiltinResult Sys80_B4_WaitExclusionSection(BuiltinCall& c);
BuiltinResult Sys81_30_ReadResourceBinary(BuiltinCall& c);
BuiltinResult Sys81_F2_RunInstallationProcedure(BuiltinCall& c);

// --- String namespaces ---
BuiltinResult Sys80_D8_ClearStringNamespaces(BuiltinCall& c);
BuiltinResult Sys80_D9_StringNamespaceCount(BuiltinCall& c);
BuiltinResult Sys80_DA_ReplaceStringNamespace(BuiltinCall& c);
BuiltinResult Sys80_DB_SerializeStringNamespace(BuiltinCall& c);
BuiltinResult Sys80_DC_InternStringNamespace(BuiltinCall& c);
BuiltinResult Sys80_DD_CopyIndexedNamespaceEntry(BuiltinCall& c);
BuiltinResult Sys80_DE_StringNamespaceEntryLength(BuiltinCall& c);
// --- Save data (SDC, global config and data, global data file, configuration slots, read flags) ---
BuiltinResult Sys80_70_AllocateGlobalConfig(BuiltinCall& c);
BuiltinResult Sys80_71_ClearGlobalConfig(BuiltinCall& c);
BuiltinResult Sys80_74_SetSaveDataIntegrity(BuiltinCall& c);
BuiltinResult Sys80_78_SaveConfigSlot(BuiltinCall& c);
BuiltinResult Sys80_79_LoadConfigSlot(BuiltinCall& c);
BuiltinResult Sys80_7A_ReadConfigSlotHeader(BuiltinCall& c);
BuiltinResult Sys80_7B_ValidateConfigSlot(BuiltinCall& c);
BuiltinResult Sys80_80_LoadGlobalUserData(BuiltinCall& c);
BuiltinResult Sys80_81_SaveGlobalUserData(BuiltinCall& c);
BuiltinResult Sys80_82_WriteGlobalDataBlock(BuiltinCall& c);
BuiltinResult Sys80_83_ReadGlobalDataBlock(BuiltinCall& c);
BuiltinResult Sys80_84_InternResourceName(BuiltinCall& c);
BuiltinResult Sys80_85_ResourceNameExists(BuiltinCall& c);
BuiltinResult Sys80_88_CreateOrResizeReadFlagTable(BuiltinCall& c);
BuiltinResult Sys80_89_SetReadFlagBit(BuiltinCall& c);
BuiltinResult Sys80_8A_SetReadFlagRange(BuiltinCall& c);
BuiltinResult Sys80_8B_QueryReadFlagBit(BuiltinCall& c);
BuiltinResult Sys80_C0_EncodeData(BuiltinCall& c);
BuiltinResult Sys80_C1_DecodeSdcBuffer(BuiltinCall& c);
BuiltinResult Sys80_CF_DecodeData(BuiltinCall& c);

// --- Record stores and shared tables: history, indexed records, struct arrays, record tables, blob
// tables, sentence table ---
BuiltinResult Sys80_90_ResetStructuredHistory(BuiltinCall& c);
BuiltinResult Sys80_91_StructuredHistoryCount(BuiltinCall& c);
BuiltinResult Sys80_94_AppendStructuredHistoryFields(BuiltinCall& c);
BuiltinResult Sys80_96_AppendStructuredHistoryRecord(BuiltinCall& c);
BuiltinResult read_structured_history_call(BuiltinCall& c);  // 0x95, 0x97 (extended)
BuiltinResult Sys80_98_IndexedRecordOpen(BuiltinCall& c);
BuiltinResult Sys80_99_IndexedRecordClose(BuiltinCall& c);
BuiltinResult Sys80_9A_IndexedRecordCount(BuiltinCall& c);
BuiltinResult Sys80_9C_IndexedRecordPush(BuiltinCall& c);
BuiltinResult Sys80_9D_IndexedRecordLoad(BuiltinCall& c);
BuiltinResult Sys80_9E_IndexedRecordRemove(BuiltinCall& c);
BuiltinResult Sys80_C4_EncodeStructArray(BuiltinCall& c);
BuiltinResult Sys80_C5_DecodeStructArray(BuiltinCall& c);
BuiltinResult Sys80_D0_RecordTableOpen(BuiltinCall& c);
BuiltinResult Sys80_D1_RecordTableClose(BuiltinCall& c);
BuiltinResult Sys80_D2_RecordTableInsert(BuiltinCall& c);
BuiltinResult Sys80_D3_RecordTableRemove(BuiltinCall& c);
BuiltinResult Sys80_D4_RecordTableFetch(BuiltinCall& c);
BuiltinResult Sys81_D0_BlobTableOpen(BuiltinCall& c);
BuiltinResult Sys81_D1_BlobTableClose(BuiltinCall& c);
BuiltinResult Sys81_D2_BlobTableStore(BuiltinCall& c);
BuiltinResult Sys81_D3_BlobTableRemove(BuiltinCall& c);
BuiltinResult Sys81_D4_BlobTableFetch(BuiltinCall& c);
BuiltinResult Sys81_D5_BlobTableEnumerate(BuiltinCall& c);
BuiltinResult Sys81_D8_LoadSentenceTable(BuiltinCall& c);
BuiltinResult Sys81_DA_LookupSentence(BuiltinCall& c);

// --- Desktop requests (dialogs, installer, shortcuts, registry-like values) ---
BuiltinResult Sys80_3B_OpenFileDialog(BuiltinCall& c);
BuiltinResult Sys80_EA_SetUninstallerProduct(BuiltinCall& c);
BuiltinResult Sys80_F0_ShowInputDialog(BuiltinCall& c);
BuiltinResult Sys80_F1_ShowInstallerDialog(BuiltinCall& c);
BuiltinResult Sys80_F2_RunInstallerWorkflow(BuiltinCall& c);
BuiltinResult Sys80_F3_RunShortcutInstallerWorkflow(BuiltinCall& c);
BuiltinResult uninstall_list_call(BuiltinCall& c);  // 0xF4, 0xF5
BuiltinResult Sys80_F6_RemoveInstallerShortcuts(BuiltinCall& c);
BuiltinResult Sys80_F7_CreateShortcut(BuiltinCall& c);
BuiltinResult Sys80_F8_ReadInstalledFolder(BuiltinCall& c);
BuiltinResult Sys80_F9_DeleteInstalledRegistryKey(BuiltinCall& c);
BuiltinResult Sys80_FC_RegisterFileAssociation(BuiltinCall& c);
BuiltinResult Sys81_38_ShowResourceFileDialog(BuiltinCall& c);
BuiltinResult Sys81_3A_BrowseFolder(BuiltinCall& c);
BuiltinResult Sys81_3B_ShowResourceList(BuiltinCall& c);
BuiltinResult Sys81_F7_CreateSpecialFolderShortcut(BuiltinCall& c);

}  // namespace quillmere::vm::builtins
