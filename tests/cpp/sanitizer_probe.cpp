// Writes one element past a heap block; under -fsanitize=address this
// process must die with a report.
#include <cstdio>
#include <cstdlib>

int main(int argc, char **)
{
    volatile int size = 4 + argc - 1;
    int *block = static_cast<int *>(std::malloc(size * sizeof(int)));
    for (int i = 0; i <= size; i++)
        block[i] = i;
    std::printf("%d\n", block[size]);
    std::free(block);
    return 0;
}
