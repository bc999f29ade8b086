#include <gmp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "common/program_state.h"
#include "files/files.h"
#include "opencl/opencl.h"
#include "pipeline/batch_source.h"
#include "pipeline/pipeline.h"
#include "sieve/sieve.h"
#include "tests/capture.h"
#include "tests/run_command.h"
#include "tests/child_process.h"
#include "tests/json_records.h"

namespace {

constexpr uint32_t EXP = 60009109;
constexpr uint32_t LARGEST_GRID = 2097152;

// The triple a 24-bit kernel reports for q = 2 k exp + 1.
std::array<uint32_t, 3> triple_24(uint32_t exp, uint64_t k, uint32_t add = 0)
{
    // k is widened to 128 bits before the product, since 2 * k * exp can pass 64 bits. For k = 12
    // and EXP, q = 1440218617 splits into {0, 85, 14155257}, as 85 * 2^24 + 14155257 is q.
    const unsigned __int128 q = static_cast<unsigned __int128>(k) * exp * 2 + 1 + add;
    return {static_cast<uint32_t>(q >> 48), static_cast<uint32_t>(q >> 24) & 0xFFFFFF,
            static_cast<uint32_t>(q) & 0xFFFFFF};
}

std::vector<std::array<uint32_t, 3>> reported_triples(const class_result& result)
{
    std::vector<std::array<uint32_t, 3>> triples;
    for (uint32_t i = 0; i < result.kept; i++) triples.push_back(result.factors[i].words);
    return triples;
}

bool is_prime(unsigned __int128 q)
{
    mpz_t value;
    mpz_init(value);
    mpz_import(value, 1, 1, sizeof q, 0, 0, &q);
    // mpz_probab_prime_p returns 0 for a composite, 1 for probably prime and 2 for surely prime;
    // both nonzero answers count as prime here.
    const bool prime = mpz_probab_prime_p(value, 30) != 0;
    mpz_clear(value);
    return prime;
}

// GMP decides whether q divides 2^exp - 1.
bool divides_mersenne(uint32_t exp, unsigned __int128 q)
{
    mpz_t modulus, power;
    mpz_inits(modulus, power, nullptr);
    mpz_import(modulus, 1, 1, sizeof q, 0, 0, &q);
    mpz_set_ui(power, 2);
    // Raises 2 to exp modulo q, so that 2^exp itself is never formed; q divides 2^exp - 1 exactly
    // when the remainder is 1.
    mpz_powm_ui(power, power, exp, modulus);
    const bool divides = mpz_cmp_ui(power, 1) == 0;
    mpz_clears(modulus, power, nullptr);
    return divides;
}

// The device, its kernels and stream buffers, and the prime table, made once for all tests here;
// the kernels are built again when a test needs another VectorSize.
class ClassOnDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        built_settings_.gpu_type = GPU_CPU;
        built_settings_.sieve_on_gpu = 0;
        built_settings_.small_exp = 0;
        build_device(4);
        sieve_setup();
        batches_ = make_batch_source(*session_);
    }
    static void TearDownTestSuite()
    {
        sieve_release();
        batches_.reset();
        cleanup_CL(*session_);
        session_.reset();
    }

    static void build_device(uint32_t vector_size)
    {
        if (built_vector_size_ == vector_size) return;
        if (built_vector_size_ != 0) {
            ASSERT_EQ(cleanup_CL(*session_), 0);
        }
        if (!session_) session_ = std::make_unique<device_session>();
        built_settings_.vector_size = vector_size;
        // The stream buffers are made for every stream and the largest grid; a test may use fewer.
        built_settings_.num_streams = MAX_STREAMS;
        built_settings_.threads_per_grid = LARGEST_GRID;
        int status = 1;
        test::capture([&] {
            status = init_CL(built_settings_, 11, *session_);
            if (status == 0) status = init_CLstreams(*session_);
        });
        ASSERT_EQ(status, 0) << "device set-up failed";
        built_vector_size_ = vector_size;
    }

    void SetUp() override
    {
        // Each test runs on settings and a run state of its own, on the device as the suite built
        // it, whose buffers hold the largest grid and every stream.
        config_ = built_settings_;
        session_->config = &config_;
        state_.config = &config_;
        state_.mode = MODE_NORMAL;
        config_.num_streams = 3;
        config_.threads_per_grid = 131072;
        depth_ = {25000, 25000};
        config_.sieve_primes_min = 5000;
        config_.sieve_primes_max = 25000;
        config_.sieve_primes_adjust = 0;
        config_.print_mode = 0;
        state_.class_counter = 1;
        config_.stop_after_factor = 0;
        config_.time_stamp_in_results = 0;
        config_.v5_user_id[0] = '\0';
        config_.computer_id[0] = '\0';
        snprintf(config_.resultsfile, sizeof config_.resultsfile, "%s", dir_.file("results.txt").c_str());
        snprintf(config_.jsonresultsfile, sizeof config_.jsonresultsfile, "%s", dir_.file("results.json.txt").c_str());
        state_.assignment_key[0] = '\0';
    }
    void TearDown() override
    {
        session_->stream_status.fill(STREAM_FREE);
        session_->config = &built_settings_;
    }

    // Prepares and runs the class of k in the range, keeping its result in last_; the count of
    // reported factors or RET_ERROR, with what it printed.
    int run_class(uint32_t exp, int bit_min, int bit_max, uint64_t k, int kernel, test::captured_output* seen,
                  uint64_t k_max_override = 0)
    {
        const uint64_t k_min = k_for_bits(exp, bit_min) / CLASS_COUNT * CLASS_COUNT;
        const uint64_t k_max = k_max_override ? k_max_override : k_for_bits(exp, bit_max);
        const uint64_t k_start = k_min + k % CLASS_COUNT;
        *seen = test::capture([&] {
            batches_->prepare_class(&state_, depth_, exp, k_start);
            last_ = class_with_records(exp, bit_min, bit_max, k_start, k_max, &state_, &depth_, *session_, kernel,
                                       *batches_, ghz_days(exp, bit_min, bit_max));
        });
        return last_.status == RET_ERROR ? RET_ERROR : static_cast<int>(last_.reported);
    }

    std::string results() const { return test::read_whole_file(dir_.file("results.txt")); }

    static inline uint32_t built_vector_size_ = 0;
    static inline std::unique_ptr<device_session> session_;
    static inline std::unique_ptr<batch_source> batches_;
    // The settings the device was built with, and the test's own.
    static inline settings built_settings_{};
    settings config_{};
    program_state state_{};
    sieve_depth depth_{};
    class_result last_{};
    test::scratch_directory dir_;
};

// Stands in for quelto_cl_63 with its argument list: it reports q + add for each listed k that
// reaches it as a candidate, and counts its launches in word 31 of RES.
std::string standin_kernel_source(const std::vector<uint64_t>& ks, const std::vector<uint32_t>& adds)
{
    std::string list_k = "__constant ulong target_k[] = {";
    std::string list_add = "__constant uint target_add[] = {";
    // The two lists run in parallel, so adds needs an entry for each k. The trailing commas are
    // allowed in an initializer.
    for (size_t i = 0; i < ks.size(); i++) {
        list_k += std::to_string(ks[i]) + "UL,";
        list_add += std::to_string(adds[i]) + "u,";
    }
    // The ten slots fill words 1 to 30, which leaves word 31 free as the launch counter; only work
    // item 0 raises it, so it grows by one per launch. Further reports are counted in word 0 but
    // not stored. k is put together from 24-bit limbs and the table entry times 4620, and q is
    // computed in 64 bits, so the listed k must keep it below 2^64.
    return list_k + "};\n" + list_add + "};\n" + R"CL(
typedef struct { uint d0, d1, d2; } limbs3;
typedef struct { uint d[8]; } limbs8;
__kernel void quelto_cl_63(uint exp, limbs3 k_base, __global uint* k_tab, uint shiftcount, limbs8 b_preinit,
                           __global uint* res)
{
    const uint id = get_global_id(1) * get_global_size(0) + get_global_id(0);
    if (id == 0) atomic_inc(&res[31]);
    const ulong base = k_base.d0 | ((ulong)k_base.d1 << 24) | ((ulong)k_base.d2 << 48);
    for (uint v = 0; v < VECTOR_SIZE; v++) {
        const ulong k = base + 4620UL * k_tab[id * VECTOR_SIZE + v];
        for (uint t = 0; t < sizeof target_k / sizeof target_k[0]; t++) {
            if (k != target_k[t]) continue;
            const ulong q = 2 * k * exp + 1 + target_add[t];
            const uint slot = atomic_inc(&res[0]);
            if (slot < 10) {
                res[1 + 3 * slot] = (uint)(q >> 48);
                res[2 + 3 * slot] = (uint)(q >> 24) & 0xFFFFFF;
                res[3 + 3 * slot] = (uint)q & 0xFFFFFF;
            }
        }
    }
}
)CL";
}

// Puts the stand-in in the kernel table's quelto_cl_63 row for the lifetime of the object.
class standin_kernel {
public:
    standin_kernel(device_session& session, const std::vector<uint64_t>& ks, const std::vector<uint32_t>& adds)
        : session_(session)
    {
        const std::string source = standin_kernel_source(ks, adds);
        const char* text = source.c_str();
        cl_device_id device = session.device();
        cl_int status = 0;
        program_ = clCreateProgramWithSource(session.context.get(), 1, &text, nullptr, &status);
        const std::string options = "-DVECTOR_SIZE=" + std::to_string(session.config->vector_size);
        if (status == CL_SUCCESS) status = clBuildProgram(program_, 1, &device, options.c_str(), nullptr, nullptr);
        if (status == CL_SUCCESS) kernel_ = clCreateKernel(program_, "quelto_cl_63", &status);
        EXPECT_EQ(status, CL_SUCCESS) << "stand-in kernel not built";
        // The session's holder takes the stand-in; the real kernel is kept alive meanwhile.
        real_ = session.kernel(KERNEL_CL_63);
        clRetainKernel(real_);
        session.kernels[KERNEL_CL_63].hold(kernel_);
    }
    ~standin_kernel()
    {
        clFinish(session_.queue.get());
        session_.kernels[KERNEL_CL_63].hold(real_);
        if (program_) clReleaseProgram(program_);
    }
    standin_kernel(const standin_kernel&) = delete;
    standin_kernel& operator=(const standin_kernel&) = delete;

private:
    device_session& session_;
    cl_program program_ = nullptr;
    cl_kernel kernel_ = nullptr;
    cl_kernel real_ = nullptr;
};

}  // namespace

TEST_F(ClassOnDevice, KnownFactorsWithEveryStreamCountAndGridSize)
{
    struct known {
        uint64_t k;
        int bit_min;
        const char* decimal;
    };
    const known factors[] = {{12, 30, "1440218617"}, {171, 34, "20523115279"}};
    for (const known& f : factors) {
        for (uint32_t streams : {1u, 3u, 10u}) {
            for (uint32_t grid = 0; grid <= 4; grid++) {
                SCOPED_TRACE(std::string(f.decimal) + " streams " + std::to_string(streams) + " GridSize " +
                             std::to_string(grid));
                unlink(config_.resultsfile);
                config_.num_streams = streams;
                config_.threads_per_grid = THREADS_PER_GRID_BASE << grid;
                test::captured_output seen;
                EXPECT_EQ(run_class(EXP, f.bit_min, f.bit_min + 1, f.k, KERNEL_CL_63, &seen), 1);
                EXPECT_EQ(reported_triples(last_), (std::vector<std::array<uint32_t, 3>>{triple_24(EXP, f.k)}));
                EXPECT_NE(seen.out.find(std::string("Result[00]: M60009109 has a factor: ") + f.decimal + "\n"),
                          std::string::npos)
                    << seen.out;
                EXPECT_EQ(results(), std::string("M60009109 has a factor: ") + f.decimal + " [TF:" +
                                         std::to_string(f.bit_min) + ":" + std::to_string(f.bit_min + 1) +
                                         ":quelto 0.12-Win-HD4000 quelto_cl_63]\n");
                EXPECT_EQ(seen.err, "");
            }
        }
    }
}

TEST_F(ClassOnDevice, EveryKernelFindsAKnownFactorThroughItsArgumentLayout)
{
    struct known {
        int kernel;
        uint32_t exp;
        int bit_level;
        uint64_t k;
    };
    const known factors[] = {
        {KERNEL_CL_63, 3100100711u, 50, 297709},
        {KERNEL_BARRETT15_60, 3100002713u, 52, 818107},
        {KERNEL_CL_71, 62931359, 65, 557823570609ULL},
        {KERNEL_BARRETT72, 184970657, 66, 372900844768ULL},
        {KERNEL_BARRETT79_NS, 372349337, 68, 473628356827ULL},
        {KERNEL_BARRETT15_75, 558872267, 70, 1989585270969ULL},
        {KERNEL_BARRETT79, 47139947, 75, 591047537943688ULL},
        {KERNEL_BARRETT92, 266566459, 88, 1032516080543735301ULL},
    };
    for (const known& f : factors) {
        SCOPED_TRACE(kernel_table[f.kernel].name);
        unlink(config_.resultsfile);
        // One batch of the factor's class around its k.
        const uint64_t k_start = f.k - 50 * CLASS_COUNT;
        const unsigned __int128 q = static_cast<unsigned __int128>(f.k) * f.exp * 2 + 1;
        ASSERT_TRUE(divides_mersenne(f.exp, q));
        const int width = limb_width_of_kernel(f.kernel);
        const unsigned __int128 mask = (static_cast<unsigned __int128>(1) << width) - 1;
        const std::array<uint32_t, 3> triple = {static_cast<uint32_t>(q >> (2 * width)),
                                                static_cast<uint32_t>((q >> width) & mask),
                                                static_cast<uint32_t>(q & mask)};
        class_result result{};
        const test::captured_output seen = test::capture([&] {
            batches_->prepare_class(&state_, depth_, f.exp, k_start);
            result =
                class_with_records(f.exp, f.bit_level, f.bit_level + 1, k_start, f.k + 50 * CLASS_COUNT, &state_, &depth_,
                                   *session_, f.kernel, *batches_, ghz_days(f.exp, f.bit_level, f.bit_level + 1));
        });
        EXPECT_EQ(result.status, 0) << seen.out << seen.err;
        EXPECT_EQ(result.reported, 1u) << seen.out << seen.err;
        EXPECT_EQ(reported_triples(result), (std::vector<std::array<uint32_t, 3>>{triple}));
        char decimal[30];
        factor_to_decimal(triple[0], triple[1], triple[2], width, decimal);
        EXPECT_EQ(results(), "M" + std::to_string(f.exp) + " has a factor: " + decimal + " [TF:" +
                                 std::to_string(f.bit_level) + ":" + std::to_string(f.bit_level + 1) +
                                 ":quelto 0.12-Win-HD4000 " + kernel_table[f.kernel].name + "]\n");
    }
}

TEST_F(ClassOnDevice, KnownFactorsWithEveryVectorSize)
{
    for (uint32_t vector_size : {1u, 2u, 4u, 8u, 16u}) {
        SCOPED_TRACE("VectorSize " + std::to_string(vector_size));
        build_device(vector_size);
        config_.vector_size = vector_size;
        for (uint64_t k : {12u, 171u}) {
            const int bit_min = k == 12 ? 30 : 34;
            state_.mode = MODE_SELFTEST_HALF;
            test::captured_output seen;
            EXPECT_EQ(run_class(EXP, bit_min, bit_min + 1, k, KERNEL_CL_63, &seen), 1) << k;
            EXPECT_EQ(reported_triples(last_), (std::vector<std::array<uint32_t, 3>>{triple_24(EXP, k)}));
        }
    }
    build_device(4);
}

TEST_F(ClassOnDevice, EveryBatchRunsOnceWhateverTheStreams)
{
    // Ten prime q spread over one class of 2^50..2^55, the last beyond k_max where only the
    // full last batch reaches: each must come back exactly once.
    const int bit_min = 50;
    const int bit_max = 55;
    const uint64_t k_min = k_for_bits(EXP, bit_min) / CLASS_COUNT * CLASS_COUNT;
    const uint64_t k_max = k_for_bits(EXP, bit_max);
    const uint64_t k_start = k_min + 12;
    std::vector<uint64_t> targets;
    for (int i = 0; i < 10; i++) {
        uint64_t k = k_start + (k_max - k_start) / 9 * i / CLASS_COUNT * CLASS_COUNT;
        if (i == 9) k = k_start + ((k_max - k_start) / CLASS_COUNT + 1) * CLASS_COUNT;
        while (!is_prime(static_cast<unsigned __int128>(k) * EXP * 2 + 1)) k += CLASS_COUNT;
        targets.push_back(k);
    }
    std::vector<std::array<uint32_t, 3>> expected;
    for (uint64_t k : targets) expected.push_back(triple_24(EXP, k));
    std::sort(expected.begin(), expected.end());

    standin_kernel standin(*session_, targets, std::vector<uint32_t>(targets.size(), 0));
    config_.threads_per_grid = 512;
    uint32_t launches_seen = 0;
    for (uint32_t streams : {1u, 2u, 3u, 7u, 10u}) {
        SCOPED_TRACE("streams " + std::to_string(streams));
        config_.num_streams = streams;
        state_.mode = MODE_SELFTEST_HALF;
        test::captured_output seen;
        EXPECT_EQ(run_class(EXP, bit_min, bit_max, 12, KERNEL_CL_63, &seen), 10);
        std::vector<std::array<uint32_t, 3>> reported = reported_triples(last_);
        std::sort(reported.begin(), reported.end());
        EXPECT_EQ(reported, expected);
        // The sieve gives the same batches whatever the streams, so the launches agree too.
        const uint32_t launches = session_->res.host.get()[31];
        EXPECT_GT(launches, 10u);
        if (launches_seen) {
            EXPECT_EQ(launches, launches_seen);
        }
        launches_seen = launches;
        EXPECT_EQ(seen.err, "");
        for (uint32_t s = 0; s < streams; s++) EXPECT_EQ(session_->stream_status[s], STREAM_FREE);
    }

    // k_max at or below k_start still runs exactly one batch.
    test::captured_output seen;
    run_class(EXP, bit_min, bit_max, 12, KERNEL_CL_63, &seen, k_start - 1);
    EXPECT_EQ(session_->res.host.get()[31], 1u);
}

TEST_F(ClassOnDevice, FalseFactorFromTheDeviceStopsTheClass)
{
    // The stand-in reports the true factor with k = 12 and, in the second run, a wrong one beside it.
    {
        standin_kernel standin(*session_, {12}, {0});
        test::captured_output seen;
        EXPECT_EQ(run_class(EXP, 30, 31, 12, KERNEL_CL_63, &seen), 1);
        EXPECT_NE(seen.out.find("Result[00]: M60009109 has a factor: 1440218617\n"), std::string::npos);
        EXPECT_EQ(results(),
                  "M60009109 has a factor: 1440218617 [TF:30:31:quelto 0.12-Win-HD4000 quelto_cl_63]\n");
    }
    unlink(config_.resultsfile);
    {
        standin_kernel standin(*session_, {12, 12}, {0, 4620u * 2});
        test::captured_output seen;
        EXPECT_EQ(run_class(EXP, 30, 31, 12, KERNEL_CL_63, &seen), RET_ERROR);
        EXPECT_NE(seen.out.find("ERROR: the device reported 1440227857 for M60009109, which does not divide it "
                                "(device fault?)\n"),
                  std::string::npos)
            << seen.out;
        EXPECT_EQ(seen.out.find("Result["), std::string::npos);
        EXPECT_FALSE(std::ifstream(config_.resultsfile).good());
    }
}

TEST_F(ClassOnDevice, FalseFactorEndsTheRangeAndKeepsTheCheckpoint)
{
    // Over 2^30..2^31 every class holds one candidate k (its class number); the stand-in reports
    // one of a later class off by 2 exp, which still has the form 2 k exp + 1.
    uint64_t k = 40;
    while (!class_needed(EXP, k) || !is_prime(static_cast<unsigned __int128>(k) * EXP * 2 + 1)) k++;
    const std::string wrong = std::to_string(static_cast<uint64_t>(k + 1) * EXP * 2 + 1);
    test::inside_directory inside(dir_.path());
    config_.checkpoints = 2;
    config_.checkpoint_delay = 300;
    standin_kernel standin(*session_, {k}, {2 * EXP});
    int result = 0;
    const test::captured_output seen =
        test::capture([&] { result = tf(EXP, 30, 31, &state_, &depth_, *session_, 0, 0, KERNEL_CL_63, *batches_); });
    EXPECT_EQ(result, RET_ERROR);
    EXPECT_NE(seen.out.find("ERROR: the device reported " + wrong +
                            " for M60009109, which does not divide it (device fault?)\nERROR from tf_class.\n"),
              std::string::npos)
        << seen.out;
    EXPECT_FALSE(std::ifstream("results.txt").good());
    // The classes before it were saved, so that the next run resumes there.
    int last_class = -1;
    int factors = -1;
    EXPECT_EQ(checkpoint_read(EXP, 30, 31, &last_class, &factors), 1);
    EXPECT_LT(last_class, static_cast<int>(k));
    EXPECT_GT(last_class, 12);
    EXPECT_EQ(factors, 0);  // the stand-in reports nothing else, not even k = 12
}

TEST_F(ClassOnDevice, RangeWithoutFactorWritesItsLineWithStampAndUser)
{
    // A stand-in that never reports: the whole range runs and ends with the "no factor" record.
    test::inside_directory inside(dir_.path());
    config_.threads_per_grid = 4096;
    config_.checkpoints = 0;
    state_.class_counter = 0;
    config_.time_stamp_in_results = 1;
    snprintf(config_.v5_user_id, NAME_LEN, "alice");
    snprintf(config_.computer_id, NAME_LEN, "box1");
    standin_kernel standin(*session_, {~uint64_t{0}}, {0});
    int result = -1;
    const test::captured_output seen =
        test::capture([&] { result = tf(EXP, 30, 31, &state_, &depth_, *session_, 0, 0, KERNEL_CL_63, *batches_); });
    EXPECT_EQ(result, 0);
    const std::string line = "no factor for M60009109 from 2^30 to 2^31 [quelto 0.12-Win-HD4000 quelto_cl_63_4]\n";
    EXPECT_NE(seen.out.find("\n" + line), std::string::npos) << seen.out;
    const std::string written = results();
    ASSERT_EQ(written.size(), 27 + 17 + line.size()) << written;
    EXPECT_EQ(written[0], '[');
    EXPECT_EQ(written.substr(25), "]\nUID: alice/box1, " + line);
    const std::vector<std::string> records = test::json_records(dir_.file("results.json.txt"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(test::without_time_stamp(records[0]),
              test::RECORD_HEAD + std::string(R"("exponent":60009109,"worktype":"TF","status":"NF","bitlo":30,"bithi":31,)")
              + R"("rangecomplete":true,)" + test::program_and_os("quelto_cl_63") + R"(,"user":"alice","computer":"box1"})");
}

TEST_F(ClassOnDevice, StatusLineEndsByModeAndPrintMode)
{
    struct row {
        int mode;
        int print_mode;
        const char* ending;
    };
    const row rows[] = {
        {MODE_NORMAL, 0, "\n"}, {MODE_NORMAL, 1, "\r"}, {MODE_SELFTEST_HALF, 1, "\n"}, {MODE_SELFTEST_START, 0, ""}};
    for (const row& r : rows) {
        state_.mode = r.mode;
        config_.print_mode = r.print_mode;
        test::captured_output seen;
        // 2^28..2^29 of M60009109 holds no factor.
        EXPECT_EQ(run_class(EXP, 28, 29, 1, KERNEL_CL_63, &seen), 0);
        EXPECT_EQ(seen.out.size() >= strlen(r.ending) &&
                      seen.out.compare(seen.out.size() - strlen(r.ending), std::string::npos, r.ending) == 0,
                  true)
            << r.mode << " " << r.print_mode;
        if (r.mode == MODE_SELFTEST_START) {
            EXPECT_EQ(seen.out, "");
        }
    }
}

TEST_F(ClassOnDevice, OneStreamNeverCountsItsWaits)
{
    // Each wait has only one batch in flight, so the sieve depth drops by an eighth per class.
    config_.num_streams = 1;
    config_.sieve_primes_adjust = 1;
    test::captured_output seen;
    EXPECT_EQ(run_class(EXP, 28, 29, 1, KERNEL_CL_63, &seen), 0);
    EXPECT_EQ(depth_.sieve_primes, 21875u);
    EXPECT_EQ(run_class(EXP, 28, 29, 1, KERNEL_CL_63, &seen), 0);
    EXPECT_EQ(depth_.sieve_primes, 19140u);
}

// Below 2^24 the leading part of the exponent that reaches bit_max can be smaller than the
// 24-bit and 15-bit layouts can hold (1507763 >> 16 = 23): such a range still runs and finds its
// factor 3015527 (k = 1) instead of ending the run at every start.
TEST_F(ClassOnDevice, RangeBelowTheFamilysSmallestStartingPowerFindsItsFactor)
{
    constexpr uint32_t SMALL_EXP = 1507763;
    constexpr uint32_t FACTOR = 3015527;
    for (const int kernel : {KERNEL_CL_63, KERNEL_BARRETT15_60, KERNEL_BARRETT79}) {
        SCOPED_TRACE(kernel_table[kernel].name);
        test::captured_output seen;
        EXPECT_EQ(run_class(SMALL_EXP, 1, 23, 1, kernel, &seen), 1) << seen.out << seen.err;
        EXPECT_EQ(seen.err, "");
        EXPECT_EQ(reported_triples(last_), (std::vector<std::array<uint32_t, 3>>{{0, 0, FACTOR}}));
    }
}

TEST(SieveDepth, AdjustsToTheHostWait)
{
    struct row {
        uint32_t sieve_primes;
        uint64_t average_wait;
        uint32_t minimum, upper_limit, expected;
    };
    // A wait above 500 raises the depth by an eighth and one below 150 lowers it by an eighth,
    // then the result is held between minimum and upper limit: 16000 * 9 / 8 = 18000, 16000 * 7 /
    // 8 = 14000, and 24000 * 9 / 8 = 27000 becomes 25000.
    const row rows[] = {
        {24000, 600, 5000, 25000, 25000},   // 27000 capped at the upper limit
        {24000, 100, 22000, 25000, 22000},  // 21000 raised to the minimum
        {16000, 501, 5000, 25000, 18000},
        {16000, 500, 5000, 25000, 16000},   // 150..500 leaves it alone
        {16000, 150, 5000, 25000, 16000},
        {16000, 149, 5000, 25000, 14000},
        {25000, 900, 5000, 25000, 25000},   // already at the limit
        {5000, 0, 5000, 25000, 5000},       // already at the minimum
        {1000000, 100, 5000, 1000000, 875000},
    };
    for (const row& r : rows) {
        EXPECT_EQ(adjusted_sieve_primes(r.sieve_primes, r.average_wait, r.minimum, r.upper_limit), r.expected)
            << r.sieve_primes << " " << r.average_wait;
    }
}

namespace {

// The shipped settings with some keys replaced, and the kernel file, in a scratch directory.
void prepare_run_directory(const test::scratch_directory& dir, const std::vector<std::pair<std::string, std::string>>& keys)
{
    std::istringstream shipped(test::read_whole_file(std::string(QUELTO_SOURCE_DIR) + "/quelto.ini"));
    std::string ini;
    for (std::string line; std::getline(shipped, line);) {
        for (const auto& [key, value] : keys) {
            // rfind with position 0 matches only at the start of the line, so the key's name
            // further along a line is left alone. A key that the shipped file lacks is not added.
            if (line.rfind(key + "=", 0) == 0) line = key + "=" + value;
        }
        ini += line + "\n";
    }
    test::write_whole_file(dir.file("quelto.ini"), ini);
    // The program is run with this directory as its working directory and finds the kernel source
    // there.
    test::write_whole_file(dir.file("quelto_Kernels.cl"),
                           test::read_whole_file(std::string(QUELTO_BUILD_DIR) + "/quelto_Kernels.cl"));
}

// The shipped ProgressHeader, as a run with the default settings prints it.
constexpr const char* DEFAULT_HEADER =
    "  done |    ETA |     GHz |time/class|    #FCs | avg. rate | SieveP. |CPU idle";

// Where the column bars of a status or header line stand.
std::vector<size_t> bar_positions(const std::string& line)
{
    std::vector<size_t> bars;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '|') bars.push_back(i);
    }
    return bars;
}

}  // namespace

TEST(WholeRun, FindsKnownFactorsAndWritesTheirLines)
{
    // Every batch is full, so the one batch per class reaches k far beyond 2^31: besides k = 12
    // the range reports the factors with k = 171 and k = 239 that lie above it.
    test::scratch_directory dir;
    prepare_run_directory(dir, {{"GridSize", "0"}});
    const test::run_result run = test::run_command(std::string(QUELTO_BINARY) + " -d 11 -tf 60009109 30 31", dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const char* range_line = "found 3 factors for M60009109 from 2^30 to 2^31 [quelto 0.12-Win-HD4000 quelto_cl_63_4]\n";
    std::string expected;
    // The file is written in the order of the classes, which is 12, 171, 239 since each k is below
    // 4620 and so is its own class number.
    for (uint64_t k : {12u, 171u, 239u}) {
        const unsigned __int128 q = static_cast<unsigned __int128>(k) * EXP * 2 + 1;
        ASSERT_TRUE(divides_mersenne(EXP, q)) << k;
        const std::string decimal = std::to_string(static_cast<uint64_t>(q));
        expected += "M60009109 has a factor: " + decimal + " [TF:30:31:quelto 0.12-Win-HD4000 quelto_cl_63]\n";
        EXPECT_NE(run.out.find("Result[00]: M60009109 has a factor: " + decimal + "\n"), std::string::npos) << k;
    }
    EXPECT_EQ(test::read_whole_file(dir.file("results.txt")), expected + range_line);
    EXPECT_NE(run.out.find(range_line), std::string::npos) << run.out;
    // The range's output: the header first and again every 20 classes, one status line per class,
    // each with its columns under the header's.
    const size_t range_start = run.out.find("Starting trial factoring M60009109");
    ASSERT_NE(range_start, std::string::npos) << run.out;
    std::istringstream lines(run.out.substr(range_start));
    const std::vector<size_t> header_bars = bar_positions(DEFAULT_HEADER);
    // -1 stands for no header seen yet, which tells the first header from one repeated too early.
    int headers = 0, status_lines = 0, lines_since_header = -1;
    for (std::string line; std::getline(lines, line);) {
        if (line == DEFAULT_HEADER) {
            EXPECT_TRUE(lines_since_header == -1 || lines_since_header == 20) << lines_since_header;
            headers++;
            lines_since_header = 0;
        } else if (line.find("M/s |") != std::string::npos) {
            EXPECT_EQ(bar_positions(line), header_bars) << line;
            EXPECT_EQ(line.size(), strlen(DEFAULT_HEADER)) << line;
            status_lines++;
            lines_since_header++;
        }
    }
    EXPECT_EQ(status_lines, CLASSES_TESTED);
    // Rounded up, so that a last group of fewer than 20 classes still has its header.
    EXPECT_EQ(headers, (CLASSES_TESTED + 19) / 20);
    EXPECT_EQ(run.out.find("FCs copied"), std::string::npos);
}

TEST(WholeRun, CompactModeRewritesOneStatusLineInPlace)
{
    // The factor with k = 12 lies in an early class, where StopAfterFactor=2 ends the range.
    test::scratch_directory dir;
    prepare_run_directory(dir, {{"GridSize", "0"}, {"PrintMode", "1"}, {"StopAfterFactor", "2"}});
    const test::run_result run = test::run_command(std::string(QUELTO_BINARY) + " -d 11 -tf 60009109 30 31", dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::string header = std::string(DEFAULT_HEADER) + "\n";
    const size_t header_at = run.out.find(header, run.out.find("Starting trial factoring M60009109"));
    ASSERT_NE(header_at, std::string::npos) << run.out;
    const size_t lines_at = header_at + header.size();
    // The line break before "Result" moves the factor off the status line, which would otherwise
    // be overwritten.
    const size_t result_at = run.out.find("\nResult[00]: M60009109 has a factor: 1440218617\n", lines_at);
    ASSERT_NE(result_at, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(header, lines_at), std::string::npos) << "header repeated";
    // Between the header and the factor only carriage returns separate the status lines.
    const std::string status = run.out.substr(lines_at, result_at - lines_at);
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.find('\n'), std::string::npos) << status;
    EXPECT_EQ(status.back(), '\r');
    std::istringstream rewritten(status);
    int status_lines = 0;
    for (std::string line; std::getline(rewritten, line, '\r');) {
        EXPECT_EQ(bar_positions(line), bar_positions(DEFAULT_HEADER)) << line;
        status_lines++;
    }
    EXPECT_GE(status_lines, 1);
}

// A results file that the start found usable and that goes away during the run (its directory
// removed, a directory put in its place) stops the run at the first record; the message names the
// file and the reason it cannot be opened.
TEST(WholeRun, ResultsFileThatCannotBeOpenedStopsTheRun)
{
    struct row {
        const char* resultsfile;
        const char* error;
        const char* taken_away;  // by the shell while the range runs
    };
    const row rows[] = {{"out/results.txt", "No such file or directory", "rm -r out"},
                        {"results.txt", "Is a directory", "rm results.txt && mkdir results.txt"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.resultsfile);
        // The first factor of this range lies in a late class, so checkpoints exist by then.
        test::scratch_directory dir;
        prepare_run_directory(dir, {{"GridSize", "0"}, {"ResultsFile", r.resultsfile}, {"Checkpoints", "2"}});
        ASSERT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
        const std::string work = "Factor=100333193,44,45\n";
        test::write_whole_file(dir.file("worktodo.txt"), work);
        test::child_process run(QUELTO_BINARY, {"-d", "11"}, dir.path());
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait_for("Starting trial factoring M100333193", 300)) << run.out() << run.err();
        ASSERT_EQ(test::run_command(r.taken_away, dir.path()).status, 0);
        EXPECT_EQ(run.finish(300), 1) << run.out() << run.err();
        EXPECT_NE(run.out().find("ERROR: can't open results file \"" + std::string(r.resultsfile) + "\": " + r.error +
                                 "\nERROR from tf_class.\n"),
                  std::string::npos)
            << run.out();
        EXPECT_EQ(test::read_whole_file(dir.file("worktodo.txt")), work);
        EXPECT_TRUE(std::ifstream(dir.file("M100333193.ckp")).good());
    }
}

TEST(WholeRun, FalseFactorFromTheDeviceStopsTheRunAndKeepsTheAssignment)
{
    // A kernel file that reports, beside each true factor, the same triple with its lowest limb
    // raised by 2. The start-up self-test still finds each known factor once and passes.
    test::scratch_directory dir;
    prepare_run_directory(dir, {{"GridSize", "0"}});
    std::string kernels = test::read_whole_file(dir.file("quelto_Kernels.cl"));
    const std::string last_store = "        RES[3 + 3 * slot] = factor_limb(f0[lane], f1[lane], f2[lane], 0, limb_bits);\n";
    const size_t at = kernels.find(last_store);
    ASSERT_NE(at, std::string::npos) << "the kernel file changed how it stores a factor";
    kernels.insert(at + last_store.size(),
                   "        const uint twin = atomic_inc(&RES[0]);\n"
                   "        if (twin < RES_MAX_FACTORS) {\n"
                   "            RES[1 + 3 * twin] = RES[1 + 3 * slot];\n"
                   "            RES[2 + 3 * twin] = RES[2 + 3 * slot];\n"
                   "            RES[3 + 3 * twin] = RES[3 + 3 * slot] + 2;\n"
                   "        }\n");
    test::write_whole_file(dir.file("quelto_Kernels.cl"), kernels);
    const std::string work = "Factor=60009109,30,31\r\n";
    test::write_whole_file(dir.file("worktodo.txt"), work);

    const test::run_result run = test::run_command(std::string(QUELTO_BINARY) + " -d 11", dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("selftest PASSED!"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ERROR: the device reported 1440218619 for M60009109, which does not divide it "
                           "(device fault?)\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("Result["), std::string::npos) << run.out;
    EXPECT_EQ(test::read_whole_file(dir.file("worktodo.txt")), work);
    // The start has created the results file; it holds no line.
    EXPECT_EQ(test::read_whole_file(dir.file("results.txt")), "");
}

TEST(WholeRun, ProfilingBuildTimesEveryBatchAndStopsAfterTheFactorClass)
{
    test::scratch_directory dir;
    prepare_run_directory(dir, {{"GridSize", "0"}, {"StopAfterFactor", "2"}});
    const test::run_result run =
        test::run_command(std::string(QUELTO_PERFINFO_BINARY) + " -d 11 -tf 60009109 30 31", dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The "*" after the bit range and "partially tested" mark a range that was left before all its
    // classes were done.
    EXPECT_EQ(test::read_whole_file(dir.file("results.txt")),
              "M60009109 has a factor: 1440218617 [TF:30:31*:quelto 0.12-Win-HD4000 quelto_cl_63]\n"
              "found 1 factor for M60009109 from 2^30 to 2^31 (partially tested) [quelto 0.12-Win-HD4000 "
              "quelto_cl_63_4]\n");
    // The range's own classes, after its header: one timing line per batch before each status line.
    const size_t range_start = run.out.find("Starting trial factoring M60009109");
    ASSERT_NE(range_start, std::string::npos) << run.out;
    std::istringstream lines(run.out.substr(range_start));
    int timed_batches = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("FCs copied") == std::string::npos) continue;
        int candidates = 0;
        float copy_ms = 0, copy_rate = 0, kernel_ms = 0, kernel_rate = 0;
        char end = 0;
        // The last conversion reads the closing bracket, so a result of 6 means that the line was
        // read up to there.
        EXPECT_EQ(sscanf(line.c_str(), "%d FCs copied in %f ms (%f MB/s), proc'd in %f ms (%f M/s%c", &candidates,
                         &copy_ms, &copy_rate, &kernel_ms, &kernel_rate, &end),
                  6)
            << line;
        // At GridSize 0 a batch holds 131072 candidates, and the batches are full even at the end
        // of a class.
        EXPECT_EQ(candidates, 131072);
        EXPECT_GT(kernel_ms, 0);
        EXPECT_EQ(end, ')');
        timed_batches++;
    }
    EXPECT_GE(timed_batches, 2);
}

// The sieve time that the perfinfo build reports as spent beside factoring.
TEST(OverlappedTime, CountsEachSieveNanosecondUnderFactoringOnce)
{
    struct row {
        std::vector<device_interval> sieve;
        std::vector<device_interval> factoring;
        uint64_t overlapped;
    };
    const row rows[] = {
        {{{0, 10}}, {}, 0},
        {{{10, 20}}, {{0, 10}, {20, 30}}, 0},           // touching only
        {{{10, 20}}, {{0, 100}}, 10},                   // inside
        {{{10, 20}}, {{15, 30}, {0, 12}}, 7},           // two ends, unsorted
        {{{10, 20}}, {{12, 18}, {14, 16}, {13, 19}}, 7},  // factoring intervals overlapping each other
        {{{0, 10}, {5, 15}}, {{8, 12}}, 6},             // each sieve interval on its own
        {{{0, 10}}, {{5, 5}, {9, 3}}, 0},               // empty and reversed ones
    };
    for (const row& r : rows) EXPECT_EQ(overlapped_time(r.sieve, r.factoring), r.overlapped);
}
