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

// --- Input, files and search paths, configuration, data-service wrappers, exclusion sections ---
BuiltinResult Sys80_11_QueryKeyDown(BuiltinCall& c);
BuiltinResult Sys80_12_SumInputDescriptorState(BuiltinCall& c);
BuiltinResult data_service_popping_itself(BuiltinCall& c);
BuiltinResult Sys80_36_SetAdditionalResourceSearch(BuiltinCall& c);
BuiltinResult Sys80_37_PrependResourceSearchPath(BuiltinCall& c);
BuiltinResult Sys80_62_ConfigureFullscreenHotkeys(BuiltinCall& c);
BuiltinResult indexed_record_call(BuiltinCall& c);  // 0x98-0x9E
BuiltinResult exclusion_section_call(BuiltinCall& c);  // 0xB0, 0xB1, 0xB5, 0xB6
BuiltinResult Sys80_D0_RecordTableOpen(BuiltinCall& c);
BuiltinResult Sys80_D1_RecordTableClose(BuiltinCall& c);
BuiltinResult Sys80_D2_RecordTableInsert(BuiltinCall& c);
BuiltinResult Sys80_D3_RecordTableRemove(BuiltinCall& c);
BuiltinResult Sys80_D4_RecordTableFetch(BuiltinCall& c);
BuiltinResult Sys80_EC_Uncatalogued(BuiltinCall& c);
BuiltinResult Sys80_FD_QueryLauncherMode(BuiltinCall& c);
BuiltinResult Sys80_FE_InstallerFeatureAvailable(BuiltinCall& c);
BuiltinResult Sys81_11_CopyKeyboardState(BuiltinCall& c);
BuiltinResult Sys81_1E_InjectMouseClick(BuiltinCall& c);
BuiltinResult Sys81_31_InternetRead(BuiltinCall& c);
BuiltinResult Sys81_44_CreateChildThread(BuiltinCall& c);
BuiltinResult Sys81_61_QueryEffectiveDisplayMode(BuiltinCall& c);
BuiltinResult Sys81_64_ConfigureLogicalScreenSize(BuiltinCall& c);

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

// --- Desktop requests (dialogs, installer, shortcuts, registry-like values) ---
BuiltinResult Sys80_3B_OpenFileDialog(BuiltinCall& c);
BuiltinResult Sys80_EA_SetUninstallerProduct(BuiltinCall& c);
BuiltinResult Sys80_F0_ShowInputDialog(BuiltinCall& c);
BuiltinResult Sys80_F1_ShowInstallerDialog(BuiltinCall& c);
BuiltinResult Sys80_F2_RunInstallerWorkflow(BuiltinCall& c);
BuiltinResult Sys80_F3_RunShortcutInstallerWorkflow(BuiltinCall& c);
BuiltinResult uninstall_list_call(BuiltinCall& c);  // 0xF4, 0xF5
BuiltinResult Sys80_F6_RemoveInstallerShortcuts(BuiltinCall& c);
BuiltinResult desktop_texts_status(BuiltinCall& c);  // 0xF7 (3 texts), 0xF9 (2), 0xFC (5)
BuiltinResult Sys80_F8_ReadInstalledFolder(BuiltinCall& c);
BuiltinResult Sys81_38_ShowResourceFileDialog(BuiltinCall& c);
BuiltinResult Sys81_3A_BrowseFolder(BuiltinCall& c);
BuiltinResult Sys81_3B_ShowResourceList(BuiltinCall& c);
BuiltinResult Sys81_F7_CreateSpecialFolderShortcut(BuiltinCall& c);

}  // namespace quillmere::vm::builtins
