// Uploading a 200 MB clip to the loopback test Google: the client's resumable upload in 8 MiB pieces
// against curl(1) sending the same bytes to the same server in one request. Prints the time ratio
// and this process's memory growth during the upload. The server runs in a child process, so its
// buffers do not count.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "gdrive/drive.hpp"
#include "i18n/i18n.hpp"
#include "support/fake_google.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace pelorin;
constexpr std::int64_t kSize = 200'000'000;

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return 0;
}

struct Env {
    test::TempDir dir;
    std::string root;
    pid_t child = -1;
    int keep = -1;  // the child serves until this pipe closes
    std::unique_ptr<gdrive::Client> client;
    base::Context ctx;
    double ours = 0, curl = 0;
    long peakGrowthKiB = 0;

    Env() {
        int portPipe[2], lifePipe[2];
        if (pipe(portPipe) != 0 || pipe(lifePipe) != 0) std::abort();
        child = fork();
        if (child == 0) {
            close(portPipe[0]);
            close(lifePipe[1]);
            {
                test::FakeGoogle google;
                int port = google.port();
                if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
                char c;
                while (read(lifePipe[0], &c, 1) > 0) {
                }
            }
            _exit(0);
        }
        close(portPipe[1]);
        close(lifePipe[0]);
        keep = lifePipe[1];
        int port = 0;
        if (read(portPipe[0], &port, sizeof port) != sizeof port) std::abort();
        close(portPipe[0]);
        root = "http://127.0.0.1:" + std::to_string(port);

        std::ofstream out(dir / "clip.mp4", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 % 251);
        for (std::int64_t done = 0; done < kSize; done += static_cast<std::int64_t>(block.size()))
            out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(block.size(), kSize - done)));
        out.close();

        gdrive::Options o;
        o.tokenFile = dir / "google.json";
        o.siteURL = root;
        o.bases = gdrive::basesAt(root);
        o.log = [](std::string_view) {};
        client = std::make_unique<gdrive::Client>(o);
        if (!client->EnsureClientID(ctx)) std::abort();
        std::string url = client->AuthURL();
        httplib::Client http(root);
        auto res = http.Get(url.substr(root.size()));
        std::string loc = res ? res->get_header_value("Location") : "";
        httplib::Params params;
        httplib::detail::parse_query_text(loc.substr(loc.find('?') + 1), params);
        if (!client->Finish(ctx, params.find("code")->second, params.find("state")->second)) std::abort();
        if (!client->Folder(ctx)) std::abort();
    }
    ~Env() {
        close(keep);
        int st = 0;
        waitpid(child, &st, 0);
    }
};

Env& env() {
    static Env e;
    return e;
}

void BM_UploadFile(benchmark::State& state) {
    Env& e = env();
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak RSS starts again from now
        long before = statusKiB("VmRSS:");
        auto start = std::chrono::steady_clock::now();
        auto id = e.client->UploadFile(e.ctx, e.dir / "clip.mp4", "clip.mp4", "video/mp4", {{"pl", "match"}}, nullptr);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!id) state.SkipWithError(id.error().message.c_str());
        e.ours = s;
        e.peakGrowthKiB = std::max(e.peakGrowthKiB, statusKiB("VmHWM:") - before);
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["rss_growth_MiB"] = static_cast<double>(e.peakGrowthKiB) / 1024.0;
}

void BM_Curl(benchmark::State& state) {
    Env& e = env();
    for (auto _ : state) {
        // A resumable session that curl fills in one PUT.
        auto token = e.client->token(e.ctx);
        httplib::Client http(e.root);
        auto started = http.Post("/upload/drive/v3/files?uploadType=resumable&fields=id",
                                 {{"Authorization", "Bearer " + *token},
                                  {"X-Upload-Content-Length", std::to_string(kSize)},
                                  {"X-Upload-Content-Type", "video/mp4"}},
                                 R"({"name":"curl.mp4","mimeType":"video/mp4"})", "application/json; charset=UTF-8");
        if (!started || started->get_header_value("Location").empty()) {
            state.SkipWithError("no session");
            break;
        }
        std::string cmd = "curl -sS -o /dev/null -H 'Expect:' -H 'Authorization: Bearer " + *token +
                          "' -H 'Content-Range: bytes 0-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize) +
                          "' -T '" + (e.dir / "clip.mp4").string() + "' '" + started->get_header_value("Location") + "'";
        auto start = std::chrono::steady_clock::now();
        int rc = std::system(cmd.c_str());
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rc != 0) state.SkipWithError("curl failed");
        e.curl = s;
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_Curl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    i18n::Set("en");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    Env& e = env();
    if (e.curl > 0 && e.ours > 0)
        std::printf("200 MB upload: %.2f s, curl %.2f s, ratio %.2f; peak RSS growth %.1f MiB\n", e.ours, e.curl,
                    e.ours / e.curl, static_cast<double>(e.peakGrowthKiB) / 1024.0);
    benchmark::Shutdown();
    return 0;
}
