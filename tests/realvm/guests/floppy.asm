; floppy.asm - a boot sector that reads the floppy's first sector through the
; BIOS (int 13h) until the host has put data there, logs each of its lines as
; "floppy: LINE" (all but the authenticator's), then ticks like the ticker.
%include "log.inc"

BUF equ 0x8000

main:
        mov si, msg_start
        call puts
.poll:
        xor ax, ax                      ; reset drive A
        xor dx, dx
        int 0x13
        mov ax, 0x0201                  ; read one sector: C0 H0 S1 of drive A
        mov cx, 0x0001
        xor dx, dx
        mov bx, BUF
        int 0x13
        jc .failed
        cmp byte [BUF], 0
        jne .got
        mov si, msg_empty
        call puts
        jmp .again
.failed:
        mov bp, ax
        shr bp, 8
        mov si, msg_error
        call tick_line
.again:
        mov cx, 18
        call sleep_ticks
        jmp .poll

.got:
        mov bx, BUF
.line:
        cmp bx, BUF + 512
        jae .end
        cmp byte [bx], 0
        je .end
        mov si, bx                      ; the authenticator stays unsaid
        mov di, key_auth
        mov cx, key_auth_len
        repe cmpsb
        je .skip
        mov si, msg_prefix
        call puts_nonl
.char:
        mov al, [bx]
        inc bx
        test al, al
        jz .last_line
        cmp al, 10
        je .end_line
        call putc
        cmp bx, BUF + 512
        jb .char
.end_line:
        call newline
        jmp .line
.last_line:
        call newline
        jmp .end
.skip:
        inc bx
        cmp bx, BUF + 512
        jae .end
        cmp byte [bx - 1], 10
        jne .skip
        jmp .line

.end:
        mov si, msg_end
        call puts
        mov si, msg_tick
        xor cx, cx
        call ticks

msg_start:  db "floppy: started", 0
msg_empty:  db "floppy: nothing yet", 0
msg_error:  db "floppy: read error ", 0
msg_prefix: db "floppy: ", 0
msg_end:    db "floppy: end", 0
msg_tick:   db "floppy: tick ", 0
key_auth:   db "QUELK_AUTHENTICATOR"
key_auth_len equ $ - key_auth

        times 510-($-$$) db 0
        dw 0xaa55
