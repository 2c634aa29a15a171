; poweroff.asm - a boot sector that ticks a few times, then powers the machine
; off through the ACPI sleep control (S5), as a guest that ends itself.
%include "log.inc"
TICKS_BEFORE equ 5
PM1A_CNT     equ 0x4004
SLP_S5       equ 0x3400           ; SLP_EN | SLP_TYP 5

main:
        mov si, msg_start
        call puts
        mov si, msg_tick
        mov cx, TICKS_BEFORE
        call ticks
        mov si, msg_off
        call puts
        mov dx, PM1A_CNT
        mov ax, SLP_S5
        out dx, ax
.stay:
        hlt
        jmp .stay

msg_start: db "poweroff: started", 0
msg_tick:  db "poweroff: tick ", 0
msg_off:   db "poweroff: switching off", 0

        times 510-($-$$) db 0
        dw 0xaa55
