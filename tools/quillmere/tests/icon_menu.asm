; A menu of three icons the player moves through with the arrow keys. The program lays out one
; icon-input processor (one group of three items, item 0 current) that takes its keys through its own
; input scope, then polls the processor's events every frame and shows each one in the window title as
; "event CODE PAYLOAD PARAMETER". After the first event it lays the menu out again, now reading its keys
; through action-map slot 4, whose table it registered at the start: there the right arrow goes to the
; previous item.
;
; VM memory (dwords): 0x4010 the polled event (code, payload, parameter), 0x4100 text buffer.
;   0x5000 layout root (32 bytes): group count, group array, initial group, own input scope, ...
;   0x5020 the same root with action-map mode 4 (word 6)
;   0x5040 the group (52 bytes): item count, item array, current item, selection enabled
;   0x5080 three items of 60 bytes: enabled, the rest 0 (bitmap 0)
;   0x5200 the 24 action codes of slot 4, one per action-carrying event bit (the 13th is the right arrow)
.header 16

.func main
    push_byte 1
    push_dword 0x5000
    move_arg 2
    push_dword 0x5040
    push_dword 0x5004
    move_arg 2
    push_byte 1
    push_dword 0x500C
    move_arg 2
    push_byte 1
    push_dword 0x5020
    move_arg 2
    push_dword 0x5040
    push_dword 0x5024
    move_arg 2
    push_byte 1
    push_dword 0x502C
    move_arg 2
    push_byte 4
    push_dword 0x5038
    move_arg 2
    push_byte 3
    push_dword 0x5040
    move_arg 2
    push_dword 0x5080
    push_dword 0x5044
    move_arg 2
    push_byte 1
    push_dword 0x504C
    move_arg 2
    push_byte 1
    push_dword 0x5080
    move_arg 2
    push_byte 1
    push_dword 0x50BC
    move_arg 2
    push_byte 1
    push_dword 0x50F8
    move_arg 2
    push_byte 5                 ; previous item, wrapping
    push_dword 0x5230
    move_arg 2
    push_byte 4
    push_dword 0x5200
    grp2 0xBF                   ; Graph91_BF_RegisterKeyAssignmentTable

    push_dword 0xB0000000
    grp1 0xB8                   ; Graph90_B8_CreateIconInputProcessor: 1
    push_dword 0x5000
    grp1 0xBA                   ; Graph90_BA_ConfigureIconInputProcessor (1, the first root)
    drop
    push_string "menu ready"
    sys1 0x66                   ; Sys80_66_SetWindowTitle
poll:
    push_dword 0x4010
    push_byte 1
    grp1 0xBF                   ; Graph90_BF_PopIconInputEvent
    drop
    load_abs 0x80004010
    cmp_jmp_imm 0x80, wait, 0
    load_abs 0x80004018
    load_abs 0x80004014
    load_abs 0x80004010
    push_dword 0x4100
    push_string "event 0x%X 0x%X %d"
    sprintf
    push_dword 0x4100
    sys1 0x66
    push_byte 1
    push_dword 0x5020
    grp1 0xBA                   ; the menu now reads its keys through slot 4
    drop
wait:
    push_byte 1
    sys1 0x58                   ; SetThreadTimer
    sys1 0x5A                   ; WaitTiming: one frame
    drop
    jmp_rel poll
