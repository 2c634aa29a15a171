; ticker.asm - a boot sector that logs "ticker: tick N" about once a second,
; forever, halted in between (a machine that stays running and says so).
%include "log.inc"
main:
        mov si, msg_start
        call puts
        mov si, msg_tick
        xor cx, cx
        call ticks

msg_start: db "ticker: started", 0
msg_tick:  db "ticker: tick ", 0

        times 510-($-$$) db 0
        dw 0xaa55
