// The built-in self-test: tf on small ranges around known factors, with every kernel that can
// handle the factor's bit level.
#include "driver/driver.h"

#include <cstdio>

#include "common/program_state.h"
#include "opencl/opencl.h"
#include "pipeline/batch_source.h"
#include "pipeline/pipeline.h"
#include "sieve/sieve.h"

namespace {

// The short test at every start: a few cases per kernel family, the extremes of the table, and
// rows 1552 and 1556, for which no kernel applies.
constexpr std::array<int, 19> STARTUP_ROWS = {2597, 2598, 2,  25,  39,  57,   70,   72,   73,  82,
                                              88,   106,  355, 358, 666, 1547, 1552, 1556, 1557};
constexpr int HALF_CASES = 1559;

struct outcome_counts {
    int tests = 0;
    int passed = 0;
    int no_factor = 0;
    int wrong_factor = 0;
    int unknown = 0;
};

void print_statistics(const outcome_counts& counts)
{
    printf("Selftest statistics                          \n");
    printf("  number of tests           %d\n", counts.tests);
    printf("  successful tests          %d\n", counts.passed);
    if (counts.no_factor > 0) printf("  no factor found           %d\n", counts.no_factor);
    if (counts.wrong_factor > 0) printf("  wrong factor reported     %d\n", counts.wrong_factor);
    if (counts.unknown > 0) printf("  unknown return value      %d\n", counts.unknown);
    printf("\n");
}

}  // namespace

void selftest_prepare_case(program_state* state, sieve_depth* depth, const selftest_case& row)
{
    fit_sieve_depth(depth, row.exp, state->config->sieve_primes_max);
    set_status_text(state, 's', "%7u", depth->sieve_primes);
    set_status_text(state, 'M', "%-10u", row.exp);
    set_status_text(state, 'l', "%2u", row.bit_level);
    set_status_text(state, 'u', "%2u", row.bit_level + 1);
}

int selftest_case_count(int mode)
{
    if (mode == MODE_SELFTEST_START) return static_cast<int>(STARTUP_ROWS.size());
    return mode == MODE_SELFTEST_HALF ? HALF_CASES : SELFTEST_ROWS;
}

int selftest_case_row(int mode, int case_number)
{
    return mode == MODE_SELFTEST_START ? STARTUP_ROWS[case_number - 1] : case_number - 1;
}

int selftest_kernels(uint32_t bit_level, std::array<int, SELFTEST_MAX_KERNELS>& kernels)
{
    // Every kernel of the self-test that the host runs on this bit level, by its place in the
    // list; the list runs from its end.
    const int bit_min = static_cast<int>(bit_level);
    int count = 0;
    for (int rank = SELFTEST_MAX_KERNELS; rank >= 1; rank--) {
        for (const kernel_description& kernel : kernel_descriptions) {
            if (kernel.selftest_rank == rank && kernel_covers(kernel, bit_min, bit_min + 1)) kernels[count++] = kernel.id;
        }
    }
    return count;
}

int selftest_test_count(int mode)
{
    std::array<int, SELFTEST_MAX_KERNELS> kernels{};
    int tests = 0;
    for (int case_number = 1; case_number <= selftest_case_count(mode); case_number++) {
        tests += selftest_kernels(selftest_table[selftest_case_row(mode, case_number)].bit_level, kernels);
    }
    return tests;
}

int selftest(program_state* state, device_session& session, int mode, batch_source& batches)
{
    sieve_depth depth{state->config->sieve_primes, state->config->sieve_primes_max};
    install_interrupt_handler(state);

    const int cases = selftest_case_count(mode);
    outcome_counts counts;
    bool interrupted = state->quit_count != 0;
    for (int case_number = 1; case_number <= cases && !interrupted; case_number++) {
        const int row_number = selftest_case_row(mode, case_number);
        if (mode == MODE_SELFTEST_START) {
            printf("########## testcase %d/%d (#%d) ##########\r", case_number, cases, row_number);
        } else {
            printf("########## testcase %d/%d ##########\n", case_number, cases);
        }
        const selftest_case& row = selftest_table[row_number];
        selftest_prepare_case(state, &depth, row);

        std::array<int, SELFTEST_MAX_KERNELS> kernels{};
        const int kernel_count = selftest_kernels(row.bit_level, kernels);
        for (int i = 0; i < kernel_count; i++) {
            const int result = tf(row.exp, static_cast<int>(row.bit_level), static_cast<int>(row.bit_level) + 1, state,
                                  &depth, session, static_cast<int>(row.k % CLASS_COUNT), row.k, kernels[i], batches);
            if (result == RET_ERROR) return RET_ERROR;
            counts.tests++;
            if (result == 0) {
                counts.passed++;
            } else if (result == 1) {
                counts.no_factor++;
            } else if (result == 2) {
                counts.wrong_factor++;
            } else {
                counts.unknown++;
            }
            // A test, once started, runs to its end; a stop request is heeded between tests.
            if (state->quit_count != 0) {
                interrupted = true;
                break;
            }
        }
    }

    print_statistics(counts);
    if (counts.passed != counts.tests) {
        printf("selftest FAILED!\n\n");
        return 1;
    }
    // Tests that did not run passed nothing: a stopped self-test is no proof that the chain works.
    if (interrupted) {
        printf("selftest INTERRUPTED after %d of %d tests!\n\n", counts.tests, selftest_test_count(mode));
        return RET_QUIT;
    }
    printf("selftest PASSED!\n\n");
    return 0;
}
