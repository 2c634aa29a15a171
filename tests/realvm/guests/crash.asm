; crash.asm - a boot sector that ticks a few times, then triple-faults: with an
; empty interrupt table every interrupt faults, and so does the fault's own
; delivery.
%include "log.inc"
TICKS_BEFORE equ 5

main:
        mov si, msg_start
        call puts
        mov si, msg_tick
        mov cx, TICKS_BEFORE
        call ticks
        mov si, msg_crash
        call puts
        cli
        lidt [empty_idt]
        int 3
        hlt

empty_idt: dw 0
           dd 0
msg_start: db "crash: started", 0
msg_tick:  db "crash: tick ", 0
msg_crash: db "crash: triple fault now", 0

        times 510-($-$$) db 0
        dw 0xaa55
