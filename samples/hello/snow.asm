; Snow over the sample's picture, loaded and called by hello._tp once the picture is in: a particle
; screen of the whole screen that lets 150 flakes (the "flake" picture, bitmap 5) fall from above its top
; edge, one every 80 ms, each drifting a little sideways. The random sequence is seeded here, so every
; run lets the same flakes fall at the same places. The screen draws itself every frame and stays until
; the game ends; it lies above the picture and below the moving sprite and the windows.
;
; Scratch words in VM memory (dwords), beside hello._tp's:
;   0x4700 the particle screen   0x4704 the flakes' share of the wind (none)
;
; Positions and speeds are given in 1/65536 pixel; the screen keeps them in 1/256 pixel and moves every
; flake once each 10 ms tick (the screen's default). The camera looks straight at the flakes from their
; own depth (depth 0, so every flake is drawn at its full size), with the centre of the screen as the
; origin and y pointing up.
.header 16

.func snow
    push_word 1228
    sys1 0x00                   ; Sys80_00_Srand: the flakes' sequence
    push_byte 5                 ; bitmap
    push_string "sysgrp.arc"
    push_string "flake"
    grp1 0x10                   ; Graph90_10_LoadBitmap
    push_word 800               ; width
    push_word 600               ; height
    usr2 0x00                   ; UserC0_00_CreateParticleScreen: the handle
    push_dword 0x4700
    move_arg 2
    load_abs 0x80004700
    push_byte 0                 ; camera x
    push_byte 0                 ; camera y
    push_byte 0                 ; camera z
    push_byte 0                 ; angle x
    push_byte 0                 ; angle y
    push_byte 0                 ; angle z
    push_word 256               ; focal distance
    push_word 400               ; centre x
    push_word 300               ; centre y
    usr2 0x0B                   ; UserC0_0B_ConfigureParticleEmitterTransform
    push_byte 0                 ; bank
    push_byte 5                 ; the flake
    usr2 0x24                   ; UserC0_24_DefineParticleStyle0
    push_byte 0
    push_dword 0x4704
    move_arg 2
    push_byte 0                 ; bank
    push_dword 0x01900000       ; x spread: 400 pixels either side of the centre
    push_dword 0x01360000       ; start y: 310 pixels above the centre, just above the top edge
    push_byte 0                 ; z spread
    push_byte 0                 ; velocity x
    push_dword 0x4000           ; velocity x spread: 1/4 pixel a tick
    push_dword 0xFFFF4000       ; velocity y: 3/4 pixel a tick down
    push_dword 0x4000           ; velocity y spread
    push_byte 0                 ; velocity z
    push_byte 0                 ; velocity z spread
    push_dword 0x4704           ; where the share of the wind is
    usr2 0x25                   ; UserC0_25_ConfigureParticleStyle0
    load_abs 0x80004700
    push_byte 0                 ; bank
    push_word 150               ; flakes
    push_byte 80                ; ms between two
    usr2 0x20                   ; UserC0_20_SetParticleStyle0
    load_abs 0x80004700
    push_byte 0                 ; x
    push_byte 0                 ; y
    push_word 128               ; blend mode: plain source-over
    push_byte 0                 ; transparency
    push_byte 12                ; priority
    usr2 0x05                   ; UserC0_05_ConfigureParticleScreenDisplay
    load_abs 0x80004700
    push_byte 16                ; redrawn every 16 ms
    usr2 0x09                   ; UserC0_09_SetParticleAutoUpdate
    push_string "hello: snow"
    sys1 0x66                   ; Sys80_66_SetWindowTitle
    push_byte 1
    sys1 0x58                   ; one frame, so the title is seen on its own
    sys1 0x5A
    drop
    ret
