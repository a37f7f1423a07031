; The opening film, loaded and called by hello._tp before anything else: a 2 s MPEG program stream from
; movie.arc played as the global movie, over the whole screen, with its sound. The thread polls the
; movie every frame and closes it once it has run out; the title then says "hello: film played".
;
; Scratch word in VM memory (a dword), beside hello._tp's: 0x4500 the film's length in ms.
.header 16

.func film
    push_byte 1
    grp1 0x01                   ; Graph90_01_SetSchedulerGate: present a frame each interval
    push_string "movie.arc"     ; archive
    push_string "opening.mpg"   ; resource
    push_byte 0                 ; not read
    push_byte 0                 ; not read
    push_word 800               ; width
    push_word 600               ; height
    grp3 0xF0                   ; Graph92_F0_OpenGlobalDirectShowMovie: its length in ms, 0 when it cannot play
    push_dword 0x4500
    move_arg 2
    load_abs 0x80004500
    push_dword 0x4100
    push_string "hello: film started, %d ms"
    sprintf
    push_dword 0x4100
    sys1 0x66                   ; Sys80_66_SetWindowTitle
    load_abs 0x80004500
    cmp_jmp_imm 0x80, closed, 0 ; a film that cannot play is not waited for
playing:
    push_byte 1
    sys1 0x58                   ; SetThreadTimer: one frame
    sys1 0x5A                   ; WaitTiming
    drop
    grp1 0xF2                   ; Graph90_F2_IsDirectShowMoviePlaying
    cmp_jmp_imm 0x80, playing, 1 ; still playing
closed:
    grp1 0xF1                   ; Graph90_F1_CloseDirectShowMovie
    push_string "hello: film played"
    sys1 0x66
    push_byte 1
    sys1 0x58                   ; one frame, so the title is seen on its own
    sys1 0x5A
    drop
    ret
