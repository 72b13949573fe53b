// The six built-in xk images in the EmbeddedCubin form: u64 size, u64 0, the ELF bytes.
#define XK_IMAGE(sym, file)                 \
        .section .rodata;                   \
        .balign 16;                         \
        .globl sym;                         \
        .type sym, @object;                 \
sym:                                        \
        .quad sym##_end - sym##_start;      \
        .quad 0;                            \
sym##_start:                                \
        .incbin file;                       \
sym##_end:                                  \
        .size sym, . - sym

XK_IMAGE(g_xk_image_sm120, XK_CUBIN_SM120)
XK_IMAGE(g_xk_image_sm80, XK_CUBIN_SM80)
XK_IMAGE(g_xk_image_sm89_m15104, XK_CUBIN_SM89_M15104)
XK_IMAGE(g_xk_image_sm89_m10240, XK_CUBIN_SM89_M10240)
XK_IMAGE(g_xk_image_sm89_m7680, XK_CUBIN_SM89_M7680)
XK_IMAGE(g_xk_image_sm89_m6656, XK_CUBIN_SM89_M6656)
        .section .note.GNU-stack,"",@progbits
