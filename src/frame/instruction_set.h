/*
 * The one place where the library chooses between instruction-set variants
 * of its kernels.  Every variant of a kernel gives bit-for-bit the same
 * results; the choice only changes speed.
 *
 * active_instruction_set() is the level the kernels use: the detected one,
 * unless a test has capped it with force_instruction_set().  A cap above
 * what the processor has is lowered to what it has, so a forced level can
 * never run instructions the processor lacks.
 */
#ifndef QEMB_FRAME_INSTRUCTION_SET_H
#define QEMB_FRAME_INSTRUCTION_SET_H

enum class instruction_set {
    portable = 0,  // no instructions beyond the compiler's baseline
    avx2 = 1,      // 256-bit vectors (x86-64 with AVX2)
    avx512 = 2     // 512-bit vectors (x86-64 with AVX-512F)
};

/* The highest level this processor and this build support; detected once. */
instruction_set detected_instruction_set();

/* The level the kernels use now. */
instruction_set active_instruction_set();

/* For tests: use at most `level` until clear_forced_instruction_set(). */
void force_instruction_set(instruction_set level);
void clear_forced_instruction_set();

/* Whether the variants for `level` exist in this build on this processor. */
bool instruction_set_available(instruction_set level);

#endif
