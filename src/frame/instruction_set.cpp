/*
 * Run-time detection of the vector instructions the kernels may use.
 */
#include "instruction_set.h"

namespace {

instruction_set detect()
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return instruction_set::avx512;
    if (__builtin_cpu_supports("avx2"))
        return instruction_set::avx2;
#endif
    return instruction_set::portable;
}

// A cap of -1 means none.  Tests set it from the calling thread only.
int forced_cap = -1;

} // namespace

instruction_set detected_instruction_set()
{
    static const instruction_set detected = detect();
    return detected;
}

instruction_set active_instruction_set()
{
    instruction_set detected = detected_instruction_set();
    if (forced_cap >= 0 && forced_cap < static_cast<int>(detected))
        return static_cast<instruction_set>(forced_cap);
    return detected;
}

void force_instruction_set(instruction_set level) { forced_cap = static_cast<int>(level); }

void clear_forced_instruction_set() { forced_cap = -1; }

bool instruction_set_available(instruction_set level)
{
    return static_cast<int>(level) <= static_cast<int>(detected_instruction_set());
}
