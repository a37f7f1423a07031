; The sample's main program, loaded and called by ipl._tp. It reports what it does through the window
; title, one title per frame (the host sees each as a title event):
;   - plays the opening film (film.asm) and goes on when it has ended;
;   - reloads the global data file MVK.gdb and counts this run in the global data block;
;   - draws a number from the random generator seeded with the run count;
;   - saves MVK.gdb eight times, 50 ms apart, the save number stored beside the run count;
;   - reloads the file and checks that the run count came back;
;   - reads its picture (a CBG file in sysgrp.arc), which arrives as the engine's raw image;
;   - wipes that picture in through a grey rule picture (wipe.asm), then shows it as the background;
;   - lets snow fall over it (snow.asm);
;   - moves a sprite (the "mover" picture) across it, waiting until the sprite has arrived;
;   - asks the player to choose between two ways (a dialog request the host answers);
;   - times a 250 ms wait on the engine clock;
;   - waits until 6 s have passed since it started and plays a chime on a sound-effect channel, over the
;     music;
;   - gives a summary title;
;   - shows a message the player acknowledges, then a choice (message.asm);
;   - and shakes the screen for half a second (shake.asm); the boot program then keeps the game on that
;     screen.
; From the end of the film it plays a looping theme on music channel 0, faded in from silence over 2 s.
;
; Scratch words in VM memory (dwords):
;   0x4000 load status   0x4004 run count     0x4008 saves that succeeded   0x400C random number
;   0x4010 reload status 0x4014 reloaded count 0x4018 clock before the wait 0x401C waited ms
;   0x4020 save number   0x4024 wait length   0x4028 picture bytes          0x402C dialog answered
;   0x4030 the sprite    0x4034 clock at start 0x4038 music state          0x403C chime answer
;   0x4100 text buffer   0x4200 the chosen way
; The picture is read to 0x10000 (a 16-byte header, u16 width and u16 height first, then the pixels).
; Global data block: [0, 4) run count, [4, 8) number of the last save.
.header 16

.func main
    ; The opening film (film._tp), before anything else.
    push_string "system.arc"
    push_string "film._tp"
    call_rel call_module

    ; The theme, looped on music channel 0: loaded with its channel volume at 0, so it starts silent,
    ; then that volume ramps to full over 2 s, stepped every frame.
    sys1 0x04                   ; Sys80_04_GetEngineTick
    push_dword 0x4034
    move_arg 2
    push_byte 0                 ; channel
    push_string "sound.arc"
    push_string "theme.ogg"
    push_byte 0                 ; volume
    push_byte 64                ; pan: centre
    snd1 0x11                   ; SoundA0_11_LoadBgmArchive: looped
    push_byte 0
    push_byte 1                 ; start
    snd1 0x14                   ; SoundA0_14_ControlBgm
    push_byte 0
    push_word 128               ; volume
    push_word 2000              ; over 2000 ms
    snd1 0x16                   ; SoundA0_16_SetBgmVolume

    push_string "hello: started"
    sys1 0x66                   ; Sys80_66_SetWindowTitle
    call_rel next_frame

    ; Reload the global data (status 0 loaded, 1 no file yet, 2 damaged) and count this run.
    sys1 0x80                   ; Sys80_80_LoadGlobalUserData: x, y, status
    push_dword 0x4000
    move_arg 2
    drop
    drop
    push_dword 0x4004           ; buffer
    push_byte 0                 ; offset
    push_byte 4                 ; length
    sys1 0x83                   ; Sys80_83_ReadGlobalDataBlock
    load_abs 0x80004004
    add_imm 1
    push_dword 0x4004
    move_arg 2
    push_byte 0                 ; offset
    push_dword 0x4004           ; buffer
    push_byte 4                 ; length
    sys1 0x82                   ; Sys80_82_WriteGlobalDataBlock

    ; A random number in 0..999 from the run count.
    load_abs 0x80004004
    sys1 0x00                   ; Sys80_00_Srand
    push_word 1000
    sys1 0x02                   ; Sys80_02_RandMax
    push_dword 0x400C
    move_arg 2

    ; Save eight times, one save a frame or so.
    push_byte 0
    push_dword 0x4020
    move_arg 2
save_loop:
    load_abs 0x80004020
    add_imm 1
    push_dword 0x4020
    move_arg 2
    push_byte 4                 ; offset
    push_dword 0x4020           ; buffer
    push_byte 4                 ; length
    sys1 0x82                   ; Sys80_82_WriteGlobalDataBlock
    sys1 0x81                   ; Sys80_81_SaveGlobalUserData: 1 saved, 0 failed
    load_abs 0x80004008
    add
    push_dword 0x4008
    move_arg 2
    load_abs 0x80004020
    push_dword 0x4100
    push_string "hello: save %d of 8"
    sprintf
    push_dword 0x4100
    sys1 0x66                   ; Sys80_66_SetWindowTitle
    push_byte 50
    call_rel wait_ms
    load_abs 0x80004020
    cmp_jmp_imm 0x82, save_loop, 8

    ; Reload what was saved: the run count must come back.
    sys1 0x80
    push_dword 0x4010
    move_arg 2
    drop
    drop
    push_dword 0x4014           ; buffer
    push_byte 0                 ; offset
    push_byte 4                 ; length
    sys1 0x83

    ; The picture from its archive: a CBG file is decoded as it is read.
    push_dword 0x10000          ; destination
    push_string "sysgrp.arc"    ; archive
    push_string "hello"         ; file
    sys1 0x30                   ; Sys80_30_ReadFileBytes: the byte count
    push_dword 0x4028
    move_arg 2
    load_abs 0x80004028         ; bytes read
    load_abs 0x40010002         ; height
    load_abs 0x40010000         ; width
    push_dword 0x4100
    push_string "hello: picture %dx%d, %d bytes"
    sprintf
    push_dword 0x4100
    sys1 0x66
    call_rel next_frame

    ; The picture as the background, and a sprite moving across it.
    push_byte 1
    grp1 0x01                   ; Graph90_01_SetSchedulerGate: present a frame each interval
    push_byte 1                 ; bitmap
    push_string "sysgrp.arc"
    push_string "hello"
    grp1 0x10                   ; Graph90_10_LoadBitmap
    push_byte 2
    push_string "sysgrp.arc"
    push_string "mover"
    grp1 0x10
    ; The picture wipes in on a sprite of its own (wipe._tp), which then gives way to the background.
    push_string "system.arc"
    push_string "wipe._tp"
    call_rel call_module
    push_byte 1                 ; drawn
    push_byte 0                 ; render control
    grp1 0x4C                   ; Graph90_4C_SetCurrentObjectRenderControls: the background is drawn
    push_byte 1
    grp1 0x40                   ; Graph90_40_SetCurrentObjectBitmap: a BackN background of bitmap 1
    load_abs 0x80004600         ; the wipe's sprite, no longer needed
    push_byte 0
    grp1 0x54                   ; Graph90_54_SetSpriteDrawEnabled: hidden
    ; Snow (snow._tp) over the picture from now on.
    push_string "system.arc"
    push_string "snow._tp"
    call_rel call_module
    grp1 0x50                   ; Graph90_50_CreateSpriteObject: the sprite's handle
    push_dword 0x4030
    move_arg 2
    load_abs 0x80004030         ; sprite
    push_word 100               ; x
    push_word 400               ; y
    push_byte 2                 ; bitmap
    push_word 128               ; blend mode: plain source-over
    push_byte 0                 ; transparency
    push_byte 16                ; priority
    grp1 0x56                   ; Graph90_56_ConfigureSpriteSingleBitmap
    load_abs 0x80004030
    push_byte 1
    grp1 0x54                   ; Graph90_54_SetSpriteDrawEnabled: shown
    push_string "hello: picture shown, sprite moving"
    sys1 0x66
    load_abs 0x80004030         ; object
    push_word 600               ; x
    push_word 400               ; y
    push_byte 0                 ; position curve: linear
    push_byte 0                 ; transparency
    push_word 1000              ; duration in ms
    push_byte 60                ; denominator
    push_byte 0                 ; input off
    push_byte 0                 ; input descriptor
    grp1 0x21                   ; Graph90_21_StartMoveControl: the thread waits until the sprite arrives
    push_string "hello: sprite arrived"
    sys1 0x66
    call_rel next_frame

    ; A question for the player: a choice of two, which the host answers.
    push_dword 0x4200           ; where the chosen option goes
    push_string "hello"         ; title
    push_string "Which way?"    ; prompt
    push_string "left\nright"   ; the options, one a line
    usr1 0x8C                   ; UserB0_8C_ShowPathDialog: 1 when answered, once the host has answered
    push_dword 0x402C
    move_arg 2
    push_dword 0x4200           ; the choice
    load_abs 0x8000402C         ; answered
    push_dword 0x4100
    push_string "hello: asked, answered=%d choice=%s"
    sprintf
    push_dword 0x4100
    sys1 0x66
    call_rel next_frame

    ; Time a 250 ms wait on the engine clock.
    sys1 0x04                   ; Sys80_04_GetEngineTick
    push_dword 0x4018
    move_arg 2
    push_word 250
    call_rel wait_ms
    sys1 0x04
    load_abs 0x80004018
    sub
    push_dword 0x401C
    move_arg 2

    ; Until 6 s after the start, then the chime on sound-effect channel 1, over the music.
    load_abs 0x80004034
    add_imm 6000
    sys1 0x04
    sub
    call_rel wait_ms            ; a wait of 0 or less returns at once
    push_byte 1                 ; channel
    push_string "sound.arc"
    push_string "chime.wav"
    snd1 0x20                   ; SoundA0_20_LoadSe: a token handle, once the load has finished
    drop
    push_byte 1                 ; channel
    push_word 128               ; volume
    push_byte 64                ; pan: centre
    snd1 0x24                   ; SoundA0_24_PlaySe: the length a BW header states, else 0 (none for a WAVE file)
    push_dword 0x403C
    move_arg 2
    push_byte 0                 ; channel
    push_byte 0                 ; no position wanted
    snd1 0x15                   ; SoundA0_15_QueryBgmState: 0 while playing
    push_dword 0x4038
    move_arg 2

    ; The summary, in the order the format takes its values from the top of the stack down.
    load_abs 0x8000403C         ; chime answer
    load_abs 0x80004038         ; music state
    load_abs 0x8000401C         ; waited
    load_abs 0x8000400C         ; random
    load_abs 0x80004014         ; reloaded run count
    load_abs 0x80004010         ; reload status
    load_abs 0x80004008         ; saves that succeeded
    load_abs 0x80004004         ; run
    load_abs 0x80004000         ; first load status
    push_dword 0x4100
    push_string "hello: done load=%d run=%d saved=%d/8 reload=%d run=%d random=%d waited=%dms sprite=arrived bgm=%d se=%d"
    sprintf
    push_dword 0x4100
    sys1 0x66
    call_rel next_frame

    ; A message the player acknowledges and a choice (message._tp).
    push_string "system.arc"
    push_string "message._tp"
    call_rel call_module
    ; The screen shakes after the choice (shake._tp).
    push_string "system.arc"
    push_string "shake._tp"
    call_rel call_module
    ret

; Loads the program module named on the stack (archive, then module name on top; both taken) and runs it.
.func call_module
    sys1 0x40                   ; Sys80_40_LoadProgramModule: the code address of the module
    call
    ret

; Waits, on the thread timer, the number of milliseconds on top of the stack (taken).
.func wait_ms
    push_dword 0x4024
    move_arg 2
    load_abs 0x80004024
    sys1 0x58                   ; SetThreadTimer
    sys1 0x5A                   ; WaitTiming: 1 when it waited
    drop
    ret

; Lets one frame pass, so the next title is published on its own.
.func next_frame
    push_byte 1
    call_rel wait_ms
    ret
