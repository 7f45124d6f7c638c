/* The module's compiled resources (.res image) in a section of their own, where the host
   platform's resource reader looks for them when the module file is opened as data. */
    .section .rsrc, "a"
    .balign 4
    .incbin VELMOR_RES_FILE
    .section .note.GNU-stack, "", @progbits
