; flood.asm - a 512-byte boot sector that floods VirtualBox's guest log: it writes
; "flood: line N" for N = 1 .. 40000 to I/O port 0x504 as fast as it can (more than the
; 32768 lines the release log takes from a guest before it mutes it), then "flood: done"
; and sleeps with HLT for ever.
; Build: nasm -f bin -o flood.bin flood.asm
        bits 16
        org 0x7c00

LOGPORT equ 0x504
LINES   equ 40000

start:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7c00
        sti
        cld

        xor bp, bp
.loop:
        inc bp
        mov si, msg_line
        call puts_nonl
        mov ax, bp
        call putdec
        mov al, 10
        call putc
        cmp bp, LINES
        jb .loop

        mov si, msg_done
        call puts_nonl
        mov al, 10
        call putc
.idle:
        hlt
        jmp .idle

putc:
        push dx
        mov dx, LOGPORT
        out dx, al
        pop dx
        ret

puts_nonl:
        lodsb
        test al, al
        jz .done
        call putc
        jmp puts_nonl
.done:
        ret

; putdec: AX unsigned -> decimal digits
putdec:
        xor cx, cx
        mov bx, 10
.div:
        xor dx, dx
        div bx
        push dx
        inc cx
        test ax, ax
        jnz .div
.out:
        pop ax
        add al, '0'
        call putc
        loop .out
        ret

msg_line: db "flood: line ", 0
msg_done: db "flood: done", 0

        times 510-($-$$) db 0
        dw 0xaa55
