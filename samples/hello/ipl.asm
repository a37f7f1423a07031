; The boot program: loads the sample's title and scenario driver from system.arc and runs it; the driver
; runs the sample's main program. When main returns, the game stays on its last screen (its title tells
; how the run went) until the host closes it.
.header 16

.func boot
    push_string "system.arc"
    push_string "scrdrv._tp"
    sys1 0x40               ; Sys80_40_LoadProgramModule: the code address of the module
    call                    ; run it
idle:
    push_word 1000
    sys1 0x58               ; SetThreadTimer
    sys1 0x5A               ; WaitTiming
    drop
    jmp_rel idle
