// The device sieve against the CPU sieve (itself checked against trial division): for the same
// class and primes the device must deliver the same candidates, batch by batch, and the same
// advances; whole runs with the device sieve must report what runs with the CPU sieve report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "common/program_state.h"
#include "opencl/opencl.h"
#include "pipeline/gpu_sieve.h"
#include "pipeline/gpu_sieve_geometry.h"
#include "pipeline/pipeline.h"
#include "sieve/sieve.h"
#include "tests/capture.h"
#include "tests/device_run.h"

namespace {

constexpr uint32_t LARGEST_TEST_GRID = 1048576;

// The first k from `near` on (rounded down to a class boundary) whose class passes the filter.
uint64_t needed_class_start(uint32_t exp, uint64_t near)
{
    const uint64_t k_min = near / CLASS_COUNT * CLASS_COUNT;
    for (uint64_t c = 0;; c++) {
        if (class_needed(exp, k_min + c)) return k_min + c;
    }
}

// The first class after the one at k that passes the filter.
uint64_t next_needed_class(uint32_t exp, uint64_t k)
{
    while (!class_needed(exp, ++k)) {
    }
    return k;
}

// The first `count` sieve primes, from 13 on.
const std::vector<uint32_t>& first_primes(uint32_t count)
{
    static std::vector<uint32_t> primes;
    primes.resize(count);
    for (uint32_t j = 0; j < count; j++) primes[j] = prime_table_entry(int(j) + 4);
    return primes;
}

struct batches {
    std::vector<std::vector<uint32_t>> lists;
    std::vector<uint64_t> advances;  // in positions
};

batches cpu_batches(uint32_t exp, uint64_t k_start, uint32_t sieve_primes, uint32_t size, int count)
{
    batches out;
    cpu_sieve sieve;
    sieve.Init_class(exp, k_start, sieve_primes);
    for (int b = 0; b < count; b++) {
        std::vector<uint32_t> list(size);
        sieve.sieve_fill_ktab(size, list.data(), sieve_primes);
        out.advances.push_back(uint64_t{list.back()} + 1);
        out.lists.push_back(list);
    }
    return out;
}

std::vector<uint32_t> device_list(const device_session& session, int s, uint32_t size)
{
    std::vector<uint32_t> list(size);
    EXPECT_EQ(clEnqueueReadBuffer(session.queue.get(), session.ktab[s].device.get(), CL_TRUE, 0, size_t{size} * 4,
                                  list.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    return list;
}

// The class's batches after its first one, which lies in stream `first`, through the streams that
// follow in ring order, until `out` holds `count`.
void next_batches(gpu_sieve& sieve, const sieve_depth& depth, int first, uint32_t size, int count, batches& out)
{
    for (int b = 1; b < count; b++) {
        const int s = (first + b) % int(sieve.session().config->num_streams);
        uint32_t advance = 0;
        if (sieve.enqueue_batch(depth, s) != 0 || sieve.batch_advance(s, &advance) != 0) {
            ADD_FAILURE() << "batch " << b;
            return;
        }
        sieve.session().copy_events[s].release();
#ifdef CL_PERFORMANCE_INFO
        device_interval sieved{};
        sieve.batch_time(s, &sieved);
#endif
        out.advances.push_back(advance);
        out.lists.push_back(device_list(sieve.session(), s, size));
    }
}

// The class prepared by the two per-class runs, then further batches through the streams.
batches device_batches(gpu_sieve& sieve, const program_state* state, const sieve_depth& depth, uint64_t k_start,
                       uint32_t exp, uint32_t size, int count)
{
    batches out;
    uint64_t k = k_start;
    EXPECT_EQ(sieve.init(state, depth, exp, k_start), 0);
    EXPECT_EQ(sieve.run(state, depth, k), 0);
    uint32_t advance = 0;
    int stream = -1;
    EXPECT_EQ(sieve.take_prepared_batch(k_start, &advance, &stream), 0);
    EXPECT_EQ(stream, 0);
    EXPECT_EQ(k, k_start + uint64_t{CLASS_COUNT} * advance);
    out.advances.push_back(advance);
    out.lists.push_back(device_list(sieve.session(), 0, size));
    next_batches(sieve, depth, 0, size, count, out);
    return out;
}

// One device with the GPU sieve's kernels and buffers for all tests here; the CPU sieve's table
// serves both the reference and the device sieve's window sizes.
class DeviceSieve : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sieve_setup();
        built_settings_.gpu_type = GPU_CPU;
        built_settings_.sieve_on_gpu = 1;
        built_settings_.small_exp = 0;
        built_settings_.vector_size = 4;
        built_settings_.num_streams = 3;
        built_settings_.threads_per_grid = LARGEST_TEST_GRID;
        int status = 1;
        const test::captured_output seen = test::capture([&] {
            session_ = std::make_unique<device_session>();
            status = init_CL(built_settings_, 11, *session_);
            if (status == 0) status = init_CLstreams(*session_);
        });
        ASSERT_EQ(status, 0) << seen.out << seen.err;
        sieve_ = std::make_unique<gpu_sieve>(*session_);
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(sieve_->release(), 0);
        sieve_.reset();
        EXPECT_EQ(cleanup_CL(*session_), 0);
        session_.reset();
        sieve_release();
    }
    // Each test runs on settings and a run state of its own, on the device as the suite built it.
    void SetUp() override
    {
        config_ = built_settings_;
        session_->config = &config_;
        state_.config = &config_;
        state_.mode = MODE_SELFTEST_START;  // no diagnostic dumps
        sieve_->set_window_scale(1.0);
    }
    void TearDown() override
    {
        sieve_->set_window_scale(1.0);
        sieve_->set_geometry_override(0, false);
        session_->config = &built_settings_;
    }

    static inline settings built_settings_{};
    settings config_{};
    program_state state_{};
    static inline std::unique_ptr<device_session> session_;
    static inline std::unique_ptr<gpu_sieve> sieve_;
};

// The kernel file in the GPU forms of its arithmetic and sieve (local atomics, a GPU's segments and
// dealing of the primes) on the CPU device.
class DeviceSieveGpuForms : public DeviceSieve {
protected:
    static void SetUpTestSuite()
    {
        set_extra_build_options("-DQUELTO_TEST_CPU_FORMS=0");
        DeviceSieve::SetUpTestSuite();
        set_extra_build_options(nullptr);
    }
};

// QUELTO_SIEVE_TEST_SMALL=1 keeps only small batches and depths, for slow simulated devices.
bool small_only() { return getenv("QUELTO_SIEVE_TEST_SMALL") != nullptr; }

void expect_cpu_batches(const batches& seen, uint32_t exp, uint64_t k_start, uint32_t sieve_primes, uint32_t size,
                        int count)
{
    const batches expected = cpu_batches(exp, k_start, sieve_primes, size, count);
    ASSERT_EQ(seen.lists.size(), expected.lists.size()) << k_start;
    for (size_t b = 0; b < expected.lists.size(); b++) {
        EXPECT_EQ(seen.advances[b], expected.advances[b]) << "class " << k_start << " batch " << b;
        EXPECT_TRUE(seen.lists[b] == expected.lists[b]) << "class " << k_start << " batch " << b;
    }
}

void batches_equal_the_cpu_sieve(gpu_sieve& sieve, const program_state* state, settings& config)
{
    struct row {
        uint32_t exp;
        uint64_t near_k;
        uint32_t sieve_primes;
        uint32_t size;
        int batches;
        double window_scale;  // below 1 the finishing kernel completes the batches
        bool small;
        uint32_t units = 0;        // compute units the batches are laid out for (0: the device's)
        bool gpu_layout = false;   // a GPU's layout: every segment a group of its own
    };
    const row rows[] = {
        {1000003, 0, 256, 4096, 3, 1.0, true},
        {1000003, 0, 256, 4096, 3, 0.4, true},
        {1000003, 0, 256, 8192, 2, 1.0, true},  // a window of two GPU segments, in a scratch grown anew
        {1000003, 1ULL << 40, 5000, 2048, 3, 1.0, true},  // primes longer than a GPU's segment, visited
        {66362159, 1ULL << 40, 160000, 2048, 2, 1.0, true},  // primes too long to visit: their pass
        {1000003, 1ULL << 40, 78497, 131072, 3, 1.0, false},  // every odd prime below the exponent
        {1000003, 1ULL << 40, 78497, 131072, 3, 0.6, false},
        {66362159, 1ULL << 40, 25000, 1048576, 4, 1.0, false},
        // Past 2^25 positions of lag, when every distance is moved on, with and without finishing
        {66362159, 1ULL << 40, 5000, 1048576, 10, 1.0, false},
        {66362159, 1ULL << 40, 5000, 1048576, 10, 0.7, false},
        {66362159, (1ULL << 63) - 123456789, 5000, 131072, 3, 0.3, false},
        {66362159, 0, 5000, 131072, 3, 1.0, false},
        {3321928703u, (1ULL << 63) + 987654321, 1000000, 1048576, 2, 1.0, false},
        {3321928703u, 1ULL << 40, 1000000, 131072, 2, 0.5, false},
        // Other devices' layouts: windows of about 40 segments in 7 runs (the last one shorter),
        // one run on a single unit, a group per segment; the class's first batch completed by
        // its own run from a short window.
        {1000003, 0, 256, 4096, 3, 0.4, true, 64, true},
        {1000003, 1ULL << 40, 5000, 8192, 3, 1.0, true, 7, false},
        {66362159, 1ULL << 40, 25000, 1048576, 3, 1.0, false, 7, false},
        {66362159, 1ULL << 40, 25000, 1048576, 3, 1.0, false, 64, true},
        {66362159, 1ULL << 40, 82486, 1048576, 3, 1.0, false, 1, false},
        {66362159, 1ULL << 40, 82486, 1048576, 3, 0.3, false, 36, true},
        {3321928703u, 1ULL << 40, 1000000, 1048576, 2, 1.0, false, 7, true},
    };
    for (const row& r : rows) {
        if (small_only() && !r.small) continue;
        SCOPED_TRACE("exp " + std::to_string(r.exp) + " near k " + std::to_string(r.near_k) + " SievePrimes " +
                     std::to_string(r.sieve_primes) + " batch " + std::to_string(r.size) + " window " +
                     std::to_string(r.window_scale) + " units " + std::to_string(r.units) +
                     (r.gpu_layout ? " GPU layout" : ""));
        ASSERT_LE(r.sieve_primes, uint32_t(primes_below_exponent(r.exp, PRIME_TABLE_SIZE)));
        const sieve_depth depth{r.sieve_primes, r.sieve_primes};
        config.threads_per_grid = r.size;
        sieve.set_window_scale(r.window_scale);
        sieve.set_geometry_override(r.units, r.gpu_layout);
        // Two classes in a row: the second starts from the state the first left on the device.
        const uint64_t first = needed_class_start(r.exp, r.near_k);
        const uint64_t second = next_needed_class(r.exp, first);
        for (uint64_t k_start : {first, second}) {
            expect_cpu_batches(device_batches(sieve, state, depth, k_start, r.exp, r.size, r.batches), r.exp, k_start,
                               r.sieve_primes, r.size, r.batches);
        }
    }
}

TEST_F(DeviceSieve, BatchesEqualTheCpuSieve) { batches_equal_the_cpu_sieve(*sieve_, &state_, config_); }
TEST_F(DeviceSieveGpuForms, BatchesEqualTheCpuSieve) { batches_equal_the_cpu_sieve(*sieve_, &state_, config_); }

// The class at k_start through prepare_class and start_class, as tf_class takes it, and further
// batches in the streams that follow in ring order; first_stream receives where its first batch lay.
batches prepared_class_batches(gpu_sieve& sieve, const program_state* state, const sieve_depth& depth, uint32_t exp,
                               uint64_t k_start, uint32_t size, int count, int* first_stream)
{
    batches out;
    uint64_t k = 0;
    *first_stream = -1;
    if (sieve.prepare_class(state, depth, exp, k_start) != 0 || sieve.start_class(k_start, &k, first_stream) != 0 ||
        *first_stream < 0) {
        ADD_FAILURE() << "class " << k_start;
        return out;
    }
    sieve.session().copy_events[*first_stream].release();
    out.advances.push_back((k - k_start) / CLASS_COUNT);
    out.lists.push_back(device_list(sieve.session(), *first_stream, size));
    next_batches(sieve, depth, *first_stream, size, count, out);
    return out;
}


// The next class is prepared behind the current one's last batch, into the stream that frees first,
// and written only once that stream's kernel has ended; a class other than the planned one, or a
// planned one that never comes, still gets its own runs from where the device stands.
void classes_sieved_ahead_equal_the_cpu_sieve(gpu_sieve& sieve, const program_state* state, settings& config)
{
    struct row {
        uint32_t exp;
        uint64_t near_k;
        uint32_t sieve_primes;
        uint32_t size;
        bool small;
    };
    const row rows[] = {
        {1000003, 0, 256, 4096, true},
        {1000003, 1ULL << 40, 5000, 8192, true},
        {66362159, 1ULL << 40, 25000, 1048576, false},
        {3321928703u, 1ULL << 40, 1000000, 131072, false},
    };
    for (const row& r : rows) {
        if (small_only() && !r.small) continue;
        SCOPED_TRACE("exp " + std::to_string(r.exp) + " SievePrimes " + std::to_string(r.sieve_primes));
        const sieve_depth depth{r.sieve_primes, r.sieve_primes};
        config.threads_per_grid = r.size;
        const uint64_t a = needed_class_start(r.exp, r.near_k);
        const uint64_t b = next_needed_class(r.exp, a);
        const uint64_t c = next_needed_class(r.exp, b);
        const uint64_t d = next_needed_class(r.exp, c);
        int first = -1;
        sieve.plan_next_class(0, 0);
        expect_cpu_batches(prepared_class_batches(sieve, state, depth, r.exp, a, r.size, 2, &first), r.exp, a, r.sieve_primes,
                           r.size, 2);
        EXPECT_EQ(first, 0) << "a class without a plan has its own runs";

        // Class b ahead into stream 2, held back by a kernel that still reads its k-list. A simulated
        // device (the small cases) runs every queue's commands in the thread that waits, so there a
        // read behind the held-back batch would never return: it sieves b without the hold.
        sieve.plan_next_class(r.exp, b);
        if (small_only()) {
            EXPECT_EQ(sieve.class_sieved(state, depth, 2, nullptr), 0);
        } else {
            const std::vector<uint32_t> sentinel(r.size, 0xDEADBEEFu);
            const device_session& session = sieve.session();
            ASSERT_EQ(clEnqueueWriteBuffer(session.queue.get(), session.ktab[2].device.get(), CL_TRUE, 0,
                                           size_t{r.size} * 4, sentinel.data(), 0, nullptr, nullptr),
                      CL_SUCCESS);
            cl_int status = CL_SUCCESS;
            cl_event busy = clCreateUserEvent(session.context.get(), &status);
            ASSERT_EQ(status, CL_SUCCESS);
            EXPECT_EQ(sieve.class_sieved(state, depth, 2, &busy), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_TRUE(device_list(session, 2, r.size) == sentinel) << "the k-list was written while its kernel ran";
            clSetUserEventStatus(busy, CL_COMPLETE);
            clReleaseEvent(busy);
        }
        expect_cpu_batches(prepared_class_batches(sieve, state, depth, r.exp, b, r.size, 3, &first), r.exp, b, r.sieve_primes,
                           r.size, 3);
        EXPECT_EQ(first, 2);

        // Class c planned but d wanted: d from the state the batch of c left.
        sieve.plan_next_class(r.exp, c);
        EXPECT_EQ(sieve.class_sieved(state, depth, 1, nullptr), 0);
        expect_cpu_batches(prepared_class_batches(sieve, state, depth, r.exp, d, r.size, 2, &first), r.exp, d, r.sieve_primes,
                           r.size, 2);
        EXPECT_EQ(first, 0);
    }
    sieve.plan_next_class(0, 0);
}

TEST_F(DeviceSieve, ClassesSievedAheadEqualTheCpuSieve) { classes_sieved_ahead_equal_the_cpu_sieve(*sieve_, &state_, config_); }
TEST_F(DeviceSieveGpuForms, ClassesSievedAheadEqualTheCpuSieve)
{
    classes_sieved_ahead_equal_the_cpu_sieve(*sieve_, &state_, config_);
}

// Who marks which of the primes first <= j < count in a group of `width` items: each prime's owner,
// or a failure when a prime has none or several, or one below first has any.
std::vector<uint32_t> prime_owners(const device_session& session, uint32_t first, uint32_t count, size_t width)
{
    std::vector<uint32_t> owners(2 * size_t{count}, 0);
    cl_int status = CL_SUCCESS;
    cl_kernel dealing = clCreateKernel(session.program.get(), "quelto_sieve_dealing", &status);
    EXPECT_EQ(status, CL_SUCCESS);
    cl_mem buffer = clCreateBuffer(session.context.get(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, owners.size() * 4,
                                   owners.data(), &status);
    EXPECT_EQ(status, CL_SUCCESS);
    EXPECT_EQ(clSetKernelArg(dealing, 0, sizeof first, &first), CL_SUCCESS);
    EXPECT_EQ(clSetKernelArg(dealing, 1, sizeof count, &count), CL_SUCCESS);
    EXPECT_EQ(clSetKernelArg(dealing, 2, sizeof buffer, &buffer), CL_SUCCESS);
    EXPECT_EQ(clEnqueueNDRangeKernel(session.queue.get(), dealing, 1, nullptr, &width, &width, 0, nullptr, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(clEnqueueReadBuffer(session.queue.get(), buffer, CL_TRUE, 0, owners.size() * 4, owners.data(), 0, nullptr,
                                  nullptr),
              CL_SUCCESS);
    clReleaseMemObject(buffer);
    clReleaseKernel(dealing);
    std::vector<uint32_t> owner(count);
    for (uint32_t j = 0; j < count; j++) {
        EXPECT_EQ(owners[2 * j], j < first ? 0u : 1u) << "prime " << j << " of " << count << " in a group of " << width;
        owner[j] = owners[2 * j + 1];
    }
    return owner;
}

// Every prime from the first one dealt is marked by exactly one item; on a GPU, whose items clear
// the 13 primes below 64 word by word, every wave (of 32 or 64 lanes) has at most 1.5 times the
// mean work of the group's waves, a prime's work taken as its hits in a segment plus a visit, and
// a wave's as the sum over its rounds of its lanes' largest share, since its lanes run in lockstep.
void primes_dealt_once_and_balanced(const device_session& session, bool gpu_forms)
{
    constexpr uint32_t SEGMENT = 32768;
    for (const size_t width : {size_t{64}, size_t{96}, size_t{256}}) {
        for (const uint32_t count : {1u, 100u, 3508u, 24996u}) {
            const uint32_t first = gpu_forms ? std::min(count, 13u) : 0;
            const std::vector<uint32_t> owner = prime_owners(session, first, count, width);
            if (!gpu_forms || count < 8 * width) continue;
            const std::vector<uint32_t>& primes = first_primes(count);
            for (const size_t wave : {size_t{32}, size_t{64}}) {
                if (width % wave != 0 || width == wave) continue;
                // Per wave and lane, the work of each of its primes in the order it takes them.
                std::vector<std::vector<std::vector<double>>> work(width / wave, std::vector<std::vector<double>>(wave));
                for (uint32_t j = first; j < count; j++) {
                    if (primes[j] >= SEGMENT) continue;
                    work[owner[j] / wave][owner[j] % wave].push_back(double(SEGMENT) / primes[j] + 8.0);
                }
                std::vector<double> issued(width / wave, 0.0);
                for (size_t w = 0; w < work.size(); w++) {
                    for (size_t round = 0;; round++) {
                        double largest = 0;
                        for (const auto& lane : work[w]) {
                            if (round < lane.size()) largest = std::max(largest, lane[round]);
                        }
                        if (largest == 0) break;
                        issued[w] += largest;
                    }
                }
                double mean = 0;
                for (double v : issued) mean += v / double(issued.size());
                for (size_t w = 0; w < issued.size(); w++) {
                    EXPECT_LE(issued[w], 1.5 * mean) << "wave " << w << " of " << wave << " lanes, group of " << width
                                                     << ", " << count << " primes";
                }
            }
        }
    }
}

TEST_F(DeviceSieve, EveryPrimeHasOneOwner) { primes_dealt_once_and_balanced(*session_, false); }
TEST_F(DeviceSieveGpuForms, EveryPrimeHasOneOwnerAndTheWavesAreBalanced)
{
    primes_dealt_once_and_balanced(*session_, true);
}

TEST_F(DeviceSieve, ClassRunsPrintTheirDumpsAndCountOnlyWhenAsked)
{
    if (small_only()) GTEST_SKIP();
    state_.mode = MODE_NORMAL;
    const sieve_depth depth{5000, 5000};
    config_.threads_per_grid = 131072;
    const uint32_t exp = 66362159;
    const uint64_t k_start = needed_class_start(exp, 1000000);
    const batches expected = cpu_batches(exp, k_start, 5000, 131072, 1);
    // Quiet, the class runs still advance the class as far as the CPU sieve's first batch.
    config_.sieve_diagnostics = 0;
    uint64_t k = k_start;
    const test::captured_output quiet = test::capture([&] {
        EXPECT_EQ(sieve_->init(&state_, depth, exp, k_start), 0);
        EXPECT_EQ(sieve_->run(&state_, depth, k), 0);
    });
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ((k - k_start) / CLASS_COUNT, expected.advances[0]);

    config_.sieve_diagnostics = 1;
    k = k_start;
    const test::captured_output seen = test::capture([&] {
        EXPECT_EQ(sieve_->init(&state_, depth, exp, k_start), 0);
        EXPECT_EQ(sieve_->run(&state_, depth, k), 0);
    });
    config_.sieve_diagnostics = 0;
    const uint32_t advance = static_cast<uint32_t>((k - k_start) / CLASS_COUNT);
    EXPECT_EQ(advance, expected.advances[0]);
    // Word 3 holds how far the distances lag behind the class's position.
    const std::string save_line = "save (4): " + std::to_string(advance) + " 0 0 ";
    const std::string count_line = "Sieved " + std::to_string(advance) + " FC's to receive 131072. New k_min = " +
                                   std::to_string(k) + ".\n";
    for (const std::string& part : {std::string("sieve init exec status: 0\nsieve init exec status: 0\nmult (256): "),
                                    std::string("ktab (131072): "), std::string("mult (256): "), save_line,
                                    count_line}) {
        EXPECT_NE(seen.out.find(part), std::string::npos) << part << " in\n" << seen.out;
    }
    // The first entries of the k-list dump are the CPU sieve's first offsets.
    const std::string ktab_start = "ktab (131072): " + std::to_string(expected.lists[0][0]) + " " +
                                   std::to_string(expected.lists[0][1]) + " ";
    EXPECT_NE(seen.out.find(ktab_start), std::string::npos) << seen.out;
    uint32_t taken = 0;
    int stream = -1;
    EXPECT_EQ(sieve_->take_prepared_batch(k_start, &taken, &stream), 0);
    EXPECT_EQ(sieve_->take_prepared_batch(k_start, &taken, &stream), 1) << "the prepared batch is taken once";
}

TEST(GpuSieveWorkSizes, OneGroupOf256OrAsManyNarrowGroups)
{
    struct row {
        uint64_t m;
        size_t global0, global1, local0;
    };
    for (const row& r : {row{64, 64, 4, 64}, row{1024, 256, 1, 256}, row{96, 96, 2, 96}, row{256, 256, 1, 256}}) {
        size_t global[2];
        size_t local[2];
        gpu_sieve_work_sizes(r.m, global, local);
        EXPECT_EQ(global[0], r.global0) << r.m;
        EXPECT_EQ(global[1], r.global1) << r.m;
        EXPECT_EQ(local[0], r.local0) << r.m;
        EXPECT_EQ(local[1], 1u) << r.m;
    }
}

// Every segment of a window belongs to exactly one group, a GPU's groups are all in flight at once,
// and the class preparation is spread over every unit; what the sieve kernels depend on.
TEST(GpuSieveGeometry, EverySegmentOnceAndEveryUnitBusy)
{
    sieve_setup();
    for (const uint32_t units : {1u, 7u, 15u, 36u, 64u}) {
        for (const bool cpu : {true, false}) {
            for (const uint32_t sieve_primes : {256u, 25000u, 82486u, 1000000u}) {
                for (const uint64_t limit : {64u, 256u, 1024u}) {
                    SCOPED_TRACE("units " + std::to_string(units) + (cpu ? " CPU" : " GPU") + " SievePrimes " +
                                 std::to_string(sieve_primes) + " limit " + std::to_string(limit));
                    const sieve_device device{units, 65536, limit, cpu ? 131072u : 32768u, cpu};
                    const uint32_t depth = sieve_primes - 4;
                    const sieve_geometry g = gpu_sieve_geometry(device, 1048576, depth, 1.0);
                    EXPECT_EQ(g.width, std::min<uint64_t>(limit, 256));
                    EXPECT_GE(uint64_t{g.run} * g.segment_groups, g.segments);
                    EXPECT_LT(uint64_t{g.run} * (g.segment_groups - 1), g.segments) << "a group without a segment";
                    if (cpu) {
                        EXPECT_LE(g.segment_groups, units);
                    } else {
                        EXPECT_EQ(g.segment_groups, g.segments);
                    }
                    const auto shorter = [&](uint32_t length) {
                        return uint32_t(std::count_if(first_primes(depth).begin(), first_primes(depth).end(),
                                                      [&](uint32_t p) { return p < length; }));
                    };
                    const bool all_visited = shorter((cpu ? 4 : 64) * device.segment_positions) == depth;
                    EXPECT_EQ(g.small_primes, all_visited ? depth : shorter(device.segment_positions));
                    EXPECT_EQ(all_visited, sieve_primes <= (cpu ? 25000u : 82486u));
                    EXPECT_EQ(uint64_t{g.large_groups} * g.width >= depth - g.small_primes, true);
                    EXPECT_EQ(g.prepare_groups, std::min((depth + g.width - 1) / g.width, 4 * units));
                }
            }
        }
    }
    // The window holds the batch: about 2^20 survivors over the density of 25000 primes.
    const sieve_device gpu{36, 65536, 256, 32768, false};
    const sieve_geometry g = gpu_sieve_geometry(gpu, 1048576, 24996, 1.0);
    EXPECT_GT(uint64_t{g.segments} * 32768, 1048576u * 4);
    EXPECT_LT(uint64_t{g.segments} * 32768, 1048576u * 6);
    EXPECT_EQ(sieve_group_local_memory(131072, 256), 18436u);
    sieve_release();
}

TEST(DumpWords, CountsCutsAndTrailingZeros)
{
    const uint32_t save[4] = {5, 0, 0, 0};
    EXPECT_EQ(test::capture([&] { dump_words("save", save, 4); }).out, "save (4): 5 0 0 0 \n<2 x 0 at the end>\n");
    const uint32_t zeros[4] = {};
    EXPECT_EQ(test::capture([&] { dump_words("z", zeros, 4); }).out, "z (4): 0 0 0 0 \n<2 x 0 at the end>\n");
    const uint32_t single[1] = {0};
    EXPECT_EQ(test::capture([&] { dump_words("one", single, 1); }).out, "one (1): 0 \n");
    const uint32_t ends[3] = {7, 8, 9};
    EXPECT_EQ(test::capture([&] { dump_words("ends", ends, 3); }).out, "ends (3): 7 8 9 \n");

    std::vector<uint32_t> long_array(1000);
    for (uint32_t i = 0; i < long_array.size(); i++) long_array[i] = 100000 + i;
    long_array.back() = 0;
    long_array[998] = 0;
    const std::string out = test::capture([&] { dump_words("ktab", long_array.data(), 1000); }).out;
    // "ktab (1000): " is 13 characters and every value 7: values are printed while the total is
    // below 960, so 136 of them, then the last three and the two zero words at the end.
    std::string expected = "ktab (1000): ";
    for (uint32_t i = 0; i < 136; i++) expected += std::to_string(100000 + i) + " ";
    expected += "... 100997 0 0\n<2 x 0 at the end>\n";
    EXPECT_EQ(out, expected);
}

// The settings file of a run directory: the shipped one with the given keys replaced.
std::string settings(const std::string& sieve_on_gpu, const std::string& extra = "")
{
    return "SieveOnGPU=" + sieve_on_gpu + "\nGridSize=0\nVectorSize=4\n" + extra;
}

// The lines of the results file and the factor and range lines of the console.
std::string result_lines(const test::device_directory& dir, const test::run_result& run)
{
    std::string lines = test::read_whole_file(dir.file("results.txt"));
    size_t at = 0;
    while ((at = run.out.find("Result[", at)) != std::string::npos) {
        const size_t end = run.out.find('\n', at);
        lines += run.out.substr(at, end - at + 1);
        at = end;
    }
    return lines;
}

TEST(DeviceSieveRun, SampleAssignmentFindsItsKnownFactors)
{
    // The lines a run with the CPU sieve writes for the sample assignment, which holds the factors
    // with k = 12, 171 and 239 (the range is one stage).
    test::device_directory dir(settings("1"));
    test::write_whole_file(dir.file("worktodo.txt"), test::read_whole_file(QUELTO_SOURCE_DIR "/worktodo.txt"));
    const test::run_result run = dir.run("");
    EXPECT_EQ(run.status, 0) << run.out.substr(0, 4000) << run.err;
    EXPECT_NE(run.out.find("Compiling kernels ...........\n"), std::string::npos);
    EXPECT_NE(run.out.find("selftest PASSED!"), std::string::npos);
    // Without SieveDiagnostics the class runs print nothing of their own.
    EXPECT_EQ(test::device_directory::count(run.out, "Sieved "), 0);
    EXPECT_EQ(test::device_directory::count(run.out, "mult ("), 0);
    std::string expected;
    for (const char* q : {"1440218617", "20523115279", "28684354103"}) {
        expected += std::string("M60009109 has a factor: ") + q + " [TF:30:35:quelto 0.12-Win-HD4000 quelto_cl_63]\n";
    }
    expected += "found 3 factors for M60009109 from 2^30 to 2^35 [quelto 0.12-Win-HD4000 quelto_cl_63_4]\n";
    EXPECT_EQ(test::read_whole_file(dir.file("results.txt")), expected);
}

TEST(DeviceSieveRun, ResumesACheckpointAndStopsAfterTheFactorClass)
{
    // From a checkpoint of class 200 without factors (either mode writes the same one) the range goes
    // on to class 239 with the factor k = 239, where StopAfterFactor=2 ends it.
    std::string results[2];
    int lines[2] = {};
    for (int gpu = 0; gpu < 2; gpu++) {
        test::device_directory dir(settings(gpu ? "1" : "0", "StopAfterFactor=2\nCheckpoints=1\n"));
        test::write_whole_file(dir.file("M60009109.ckp"), test::checkpoint_line(60009109, 30, 31, 200, 0));
        test::write_whole_file(dir.file("worktodo.txt"), "Factor=60009109,30,31\n");
        const test::run_result run = dir.run("");
        EXPECT_EQ(run.status, 0) << run.out.substr(0, 4000) << run.err;
        EXPECT_NE(run.out.find("found a valid checkpoint file!"), std::string::npos);
        results[gpu] = result_lines(dir, run);
        lines[gpu] = test::device_directory::count(run.out, "\n");
    }
    // A volunteer's console gets as many lines in either mode.
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_NE(results[0].find("found 1 factor for M60009109 from 2^30 to 2^31 (partially tested)"),
              std::string::npos)
        << results[0];
    EXPECT_EQ(results[1], results[0]);
}

}  // namespace
