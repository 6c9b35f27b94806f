/*
 * The instruction-set levels a test runs its kernels at: the portable one
 * and every vector level this processor has, each forced in turn.
 */
#ifndef QEMB_TEST_INSTRUCTION_SETS_H
#define QEMB_TEST_INSTRUCTION_SETS_H

#include <vector>

#include "../../../src/frame/instruction_set.h"

namespace testing_support {

inline std::vector<instruction_set> levels_here()
{
    std::vector<instruction_set> levels{instruction_set::portable};
    for (instruction_set level : {instruction_set::avx2, instruction_set::avx512})
        if (instruction_set_available(level))
            levels.push_back(level);
    return levels;
}

inline const char *level_name(instruction_set level)
{
    switch (level) {
    case instruction_set::portable:
        return "portable";
    case instruction_set::avx2:
        return "avx2";
    case instruction_set::avx512:
        return "avx512";
    }
    return "?";
}

// Caps the kernels at one level for the life of the object.
struct ForcedLevel {
    explicit ForcedLevel(instruction_set level) { force_instruction_set(level); }
    ~ForcedLevel() { clear_forced_instruction_set(); }
    ForcedLevel(const ForcedLevel &) = delete;
    ForcedLevel &operator=(const ForcedLevel &) = delete;
};

} // namespace testing_support

#endif
