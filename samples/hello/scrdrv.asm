; The sample's title screen and scenario driver, called by ipl._tp; within the boot's first frame it does
; what a game of the family does when the player starts it from its title (without a player), then runs
; the sample's main program, hello._tp:
;   - puts the title up as the engine knows it: a title picture of sysgrp.arc (an "SGTitle" entry) is
;     loaded, which turns the engine's title screen on; the picture is released again, nothing shows it;
;   - hands its slice over once, so the scheduler sees the scenario driver running and takes the title
;     down;
;   - reads the game's compiled scenario "main" from data01000.arc, as a driver reads the scenario it is
;     about to run. The engine's scenario player (QUILLMERE_SCENARIO_SHADOW=1) plays it from that read
;     on: its background comes over the sample's picture and its sound plays once. Without the switch
;     the read only marks the main program as loaded, and the game runs as it always did.
;
; The scenario is read to 0x200000, past the picture hello._tp reads to 0x10000.
.header 16

.func scrdrv
    ; The title picture, loaded at once: a sync-load window around the load, so the title costs the game
    ; no frame, closed again so hello._tp's own loads take their usual time.
    push_word 1000
    grp1 0x07                   ; Graph90_07_SetSyncLoadHold: 1000 ms
    push_word 250               ; bitmap
    push_string "sysgrp.arc"
    push_string "SGTitle000000"
    grp1 0x10                   ; Graph90_10_LoadBitmap: the title screen is up
    push_byte 0
    grp1 0x07                   ; Graph90_07_SetSyncLoadHold: off
    push_word 250
    grp1 0x12                   ; Graph90_12_ReleaseBitmap
    drop

    ; A switch to this same thread ends the scheduler's pass here and the next pass goes on in the same
    ; frame; the pass that ended in the scenario driver takes the title down.
    push_byte 1                 ; the boot thread
    sys1 0x5E                   ; Sys80_5E_SwitchThread

    ; The scenario, read whole.
    push_dword 0x200000         ; destination
    push_string "data01000.arc" ; archive
    push_string "main"          ; file
    push_byte 0                 ; offset
    push_dword 0x10000          ; length: at most 64 KiB
    sys2 0x30                   ; Sys81_30_ReadResourceBinary

    ; The game proper.
    push_string "system.arc"
    push_string "hello._tp"
    sys1 0x40                   ; Sys80_40_LoadProgramModule: the code address of the module
    call
    ret
