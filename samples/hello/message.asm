; The sample's message and choice, loaded and called by hello._tp after its summary: what every game of
; the family does first. It reports through the window title as hello._tp does:
;   - "hello: message shown" when a Japanese line starts to appear, character by character, in a message
;     window at the bottom of the screen;
;   - "hello: message acknowledged" once the player has clicked the finished message;
;   - "hello: chose N" when the player has picked one of the two items of a choice in a small window above
;     it (N the item's index, 0 for the first).
;
; Scratch words in VM memory (dwords), beside hello._tp's:
;   0x4400 the message window   0x4404 the choice window   0x4408 the chosen item
;   0x4410 the choice's item texts (two string slots)
;   0x4420 .. 0x4430 make_window's width, height, x, y and new window
; Layout: the message window is 720 x 140 at (40, 430), the choice window 300 x 100 at (40, 300); both
; show the "msgwin" picture (one dark colour) and keep their text 16 pixels inside their edges.
.header 16

.func message
    ; The windows' background: bitmap 3.
    push_byte 3                 ; bitmap
    push_string "sysgrp.arc"
    push_string "msgwin"
    grp1 0x10                   ; Graph90_10_LoadBitmap

    ; The message window and the choice window.
    push_word 720               ; width
    push_word 140               ; height
    push_word 40                ; x
    push_word 430               ; y
    call_rel make_window
    push_dword 0x4400
    move_arg 2
    push_word 300
    push_word 100
    push_word 40
    push_word 300
    call_rel make_window
    push_dword 0x4404
    move_arg 2

    ; The empty windows stay on screen for a moment before the message starts.
    push_word 200
    sys1 0x58                   ; SetThreadTimer: 200 ms
    sys1 0x5A                   ; WaitTiming
    drop

    ; Characters appear 40 ms apart.
    push_byte 40
    grp1 0x94                   ; Graph90_94_SetGlyphRevealDelay

    ; The message: a form feed starts a page, so the line begins at the text region's top-left. The
    ; thread waits here until the player has clicked the finished message.
    push_string "hello: message shown"
    sys1 0x66                   ; Sys80_66_SetWindowTitle
    load_abs 0x80004400         ; window
    push_string "\x0C「ようこそ。これは試験の文章です。」"  ; the text
    push_byte 0                 ; not read
    push_byte 0                 ; start delay in ms
    push_byte 0                 ; auto-advance delay in ms
    push_byte 0                 ; auto advance: off, a click ends the message
    push_byte 1                 ; a click while characters still appear shows them all
    push_byte 0                 ; not read
    push_byte 0                 ; not read
    push_byte 0                 ; not read
    grp2 0x90                   ; Graph91_90_StartExtendedMessage
    push_string "hello: message acknowledged"
    sys1 0x66

    ; The choice: two items in one column of the choice window, the first current, no cancel. The
    ; thread waits until an item is picked; the call answers its index.
    push_string "はい"
    push_dword 0x4410
    move_arg 2
    push_string "いいえ"
    push_dword 0x4414
    move_arg 2
    load_abs 0x80004404         ; window
    push_byte 2                 ; item count
    push_dword 0x4410           ; the item texts
    push_byte 1                 ; columns
    push_byte 0                 ; layout: items from the left
    push_dword 0xFFFFFF         ; text colour: white
    push_byte 0                 ; the first current item
    push_byte 0                 ; cancel: off
    grp1 0xA0                   ; Graph90_A0_StartItemSelection: the index picked
    push_dword 0x4408
    move_arg 2
    load_abs 0x80004408
    push_dword 0x4100
    push_string "hello: chose %d"
    sprintf
    push_dword 0x4100
    sys1 0x66
    ret

; Creates a window with the "msgwin" background, its text region inset by 16 pixels and its font (slot
; 0, size 28, full width). Takes width, height, x and y (pushed in this order, y on top) and leaves the
; window's handle on the stack.
.func make_window
    push_dword 0x442C           ; y
    move_arg 2
    push_dword 0x4428           ; x
    move_arg 2
    push_dword 0x4424           ; height
    move_arg 2
    push_dword 0x4420           ; width
    move_arg 2
    load_abs 0x80004420
    load_abs 0x80004424
    grp1 0x80                   ; Graph90_80_CreateWindowObject: the handle
    push_dword 0x4430
    move_arg 2
    load_abs 0x80004430         ; window
    load_abs 0x80004428         ; x
    load_abs 0x8000442C         ; y
    push_word 128               ; blend mode: plain source-over
    push_byte 0                 ; transparency
    push_byte 0                 ; reserved
    push_byte 32                ; priority: above the sprite
    grp1 0x85                   ; Graph90_85_ConfigureWindowObject
    load_abs 0x80004430         ; window
    push_byte 0                 ; decoration (named in errors only)
    push_byte 0                 ; frame (named in errors only)
    push_byte 3                 ; the background bitmap
    grp1 0x86                   ; Graph90_86_SetWindowBackgroundBitmap
    load_abs 0x80004430         ; window
    push_byte 16                ; x
    push_byte 16                ; y
    load_abs 0x80004420
    add_imm -32                 ; width
    load_abs 0x80004424
    add_imm -32                 ; height
    grp1 0x88                   ; Graph90_88_SetWindowValidRegion: where text goes
    load_abs 0x80004430         ; window
    push_byte 0                 ; font slot
    push_byte 28                ; size
    push_byte 100               ; width percent
    push_byte 0                 ; style
    push_byte 0                 ; layout option
    push_byte 0                 ; render option
    grp2 0x88                   ; Graph91_88_ConfigureWindowFont
    load_abs 0x80004430
    ret
