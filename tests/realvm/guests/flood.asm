; flood.asm - a boot sector that writes 40000 lines to the guest log as fast
; as it can (more than the 32768 after which VirtualBox's release log mutes a
; guest), then "flood: done" and a tick a second.
%include "log.inc"

LINES equ 40000

main:
        mov si, msg_start
        call puts
        xor bp, bp
.flood:
        inc bp
        mov si, msg_line
        call tick_line
        cmp bp, LINES
        jb .flood
        mov si, msg_done
        call puts
        mov si, msg_tick
        xor cx, cx
        call ticks

msg_start: db "flood: started", 0
msg_line:  db "flood: line ", 0
msg_done:  db "flood: done", 0
msg_tick:  db "flood: tick ", 0

        times 510-($-$$) db 0
        dw 0xaa55
