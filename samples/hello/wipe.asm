; The wipe that brings the sample's picture in, loaded and called by hello._tp once the picture is in
; bitmap 1: a sprite shows it through the grey "rule" picture (bitmap 4), a masked-bitmap sprite whose
; level the thread raises from 0 to 256 in steps of 4, one step a frame, so the picture appears from
; its top-left corner to its bottom-right one over about a second. At level 256 the sprite shows the
; picture whole; hello._tp then makes the picture the background and hides the sprite (its handle is
; left at 0x4600).
;
; Scratch words in VM memory (dwords), beside hello._tp's:
;   0x4600 the wipe's sprite   0x4604 the level
.header 16

.func wipe
    push_byte 4                 ; bitmap
    push_string "sysgrp.arc"
    push_string "rule"
    grp1 0x10                   ; Graph90_10_LoadBitmap: a grey picture, the mask format
    grp1 0x50                   ; Graph90_50_CreateSpriteObject: the sprite's handle
    push_dword 0x4600
    move_arg 2
    load_abs 0x80004600         ; sprite
    push_byte 0                 ; x
    push_byte 0                 ; y
    push_byte 1                 ; the picture
    push_byte 4                 ; the rule
    push_byte 2                 ; shift: the edge fades over 64 grey levels, a quarter of the diagonal
    push_byte 0                 ; level: nothing shows yet
    push_word 128               ; blend mode: plain source-over
    push_byte 0                 ; transparency
    push_byte 8                 ; priority: below the sprite that moves later
    grp1 0x5A                   ; Graph90_5A_ConfigureSpriteMaskedBitmap
    load_abs 0x80004600
    push_byte 1
    grp1 0x54                   ; Graph90_54_SetSpriteDrawEnabled: shown
    push_string "hello: wipe started"
    sys1 0x66                   ; Sys80_66_SetWindowTitle
    push_byte 0
    push_dword 0x4604
    move_arg 2
raise:
    load_abs 0x80004604
    add_imm 4
    push_dword 0x4604
    move_arg 2
    push_byte 1
    sys1 0x58                   ; SetThreadTimer: one frame
    sys1 0x5A                   ; WaitTiming
    drop
    load_abs 0x80004600         ; object
    load_abs 0x80004604         ; level
    grp1 0x35                   ; Graph90_35_SetObjectFixedParameter: the mask is built again
    load_abs 0x80004604
    cmp_jmp_imm 0x82, raise, 256
    push_string "hello: wipe done"
    sys1 0x66
    ret
