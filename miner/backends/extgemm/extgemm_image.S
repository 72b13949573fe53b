// The external kernel image in the EmbeddedCubin form: u64 size, u64 0, the ELF bytes.
        .section .rodata
        .balign 16
        .globl g_extgemm_image_sm120a
        .type g_extgemm_image_sm120a, @object
g_extgemm_image_sm120a:
        .quad .Lextgemm_end - .Lextgemm_start
        .quad 0
.Lextgemm_start:
        .incbin KOVRA_EXTGEMM_CUBIN
.Lextgemm_end:
        .size g_extgemm_image_sm120a, . - g_extgemm_image_sm120a
        .section .note.GNU-stack,"",@progbits
