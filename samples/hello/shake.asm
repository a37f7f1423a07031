; The screen shake after the choice, loaded and called by hello._tp once message._tp has returned: the
; whole picture swings left and right, 8 pixels either way, two swings of 250 ms each, one step every
; 25 ms and no damping; the thread waits for it to end, then the title says "hello: shaken".
.header 16

.func shake
    push_byte 1
    sys1 0x58                   ; SetThreadTimer: one frame, so the choice's title is seen on its own
    sys1 0x5A                   ; WaitTiming
    drop
    push_string "hello: shaking"
    sys1 0x66                   ; Sys80_66_SetWindowTitle
    push_byte 0                 ; direction: horizontal
    push_byte 16                ; amplitude: 8 pixels either side
    push_byte 4                 ; oscillation ticks: 40 / 4 = 10 steps a swing
    push_byte 2                 ; swings
    push_byte 0                 ; damping in percent a swing
    push_byte 40                ; steps a second
    push_byte 0                 ; renderer lock
    usr1 0x08                   ; UserB0_08_ShakeScreen: the thread waits until it is still again
    push_string "hello: shaken"
    sys1 0x66
    ret
