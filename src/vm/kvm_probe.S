/* A firmware image of 64 KiB that proves a virtual CPU really runs guest code: from the reset
 * vector it enters protected mode, builds identity page tables, switches to long mode and writes
 * 0x41 to the isa-debug-exit port, which ends QEMU with exit status (0x41 << 1) | 1 = 131.
 * Some hosts offer a /dev/kvm that runs real-mode firmware but stalls as soon as a guest leaves
 * it, so a Linux kernel would never print a line; this finds out in a fraction of a second.
 * Assembled and linked for its load address 0xF0000 (the top 64 KiB below 1 MiB). */
    .section .text
    .globl _start
_start:
    .code16
start:
    cli
    lgdtl %cs:(gdtdesc - start)
    movl %cr0, %eax
    orl $1, %eax
    movl %eax, %cr0
    ljmpl $0x08, $pm32
    .code32
pm32:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movl $0x2003, 0x1000
    movl $0, 0x1004
    movl $0x3003, 0x2000
    movl $0, 0x2004
    movl $0x83, 0x3000
    movl $0, 0x3004
    movl %cr4, %eax
    orl $0x20, %eax
    movl %eax, %cr4
    movl $0x1000, %eax
    movl %eax, %cr3
    movl $0xC0000080, %ecx
    rdmsr
    orl $0x100, %eax
    wrmsr
    movl %cr0, %eax
    orl $0x80000000, %eax
    movl %eax, %cr0
    ljmpl $0x18, $lm64
    .code64
lm64:
    movb $0x41, %al
    outb %al, $0xf4
1:  hlt
    jmp 1b
    .p2align 3
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF
    .quad 0x00CF92000000FFFF
    .quad 0x00AF9A000000FFFF
gdtdesc:
    .word gdtdesc - gdt - 1
    .long gdt
    .org 0xfff0
    .code16
    ljmp $0xf000, $0
    .org 0x10000, 0xf4
