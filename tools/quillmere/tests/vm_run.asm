.header 16
push_byte 5
push_byte 6
sys1 0x52
push_byte 7
ret
