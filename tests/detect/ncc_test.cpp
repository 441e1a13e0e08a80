#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "detect/features.hpp"

namespace pelorin::detect {
namespace {

// The search written out directly, one window at a time.
NccHit referenceBest(const std::vector<double>& img, int iw, int x0, int y0, int x1, int y1, int tw, int th,
                     const std::vector<double>& t) {
    const int n = tw * th;
    double mean = 0;
    for (double v : t) mean += v;
    mean /= n;
    std::vector<double> tz(t.size());
    double T = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        tz[i] = t[i] - mean;
        T += tz[i] * tz[i];
    }
    NccHit best{x0, y0, -1};
    for (int y = y0; y + th <= y1; ++y)
        for (int x = x0; x + tw <= x1; ++x) {
            double s1 = 0, s2 = 0, c = 0;
            for (int r = 0; r < th; ++r)
                for (int k = 0; k < tw; ++k) {
                    double v = img[std::size_t(y + r) * iw + x + k];
                    s1 += v;
                    s2 += v * v;
                    c += tz[std::size_t(r) * tw + k] * v;
                }
            double rr = std::sqrt((s2 - n * (s1 / n) * (s1 / n)) * T);
            if (rr < 1e-6) {
                if (best.score < 0) best.score = 0;
                continue;
            }
            double s = c / rr;
            if (s > best.score) best = {x, y, s};
        }
    return best;
}

TEST(Ncc, FastSearchEqualsDirectOnRandomData) {
    std::mt19937_64 rng(20261215);
    std::uniform_real_distribution<double> val(0, 255);
    for (int trial = 0; trial < 90; ++trial) {
        const int iw = 40 + int(rng() % 120), ih = 30 + int(rng() % 60);
        std::vector<double> img(std::size_t(iw) * ih);
        for (double& v : img) v = val(rng);
        const int tw = 1 + int(rng() % 30), th = 1 + int(rng() % 20);
        std::vector<double> t(std::size_t(tw) * th);
        for (double& v : t) v = val(rng);
        if (trial % 3 == 1) {
            // Text-like: whole grey levels, most of them the flat backing.
            for (double& v : t) v = rng() % 10 < 6 ? 37 : double(rng() % 256);
        }
        // Sometimes plant the template so that a clear maximum exists.
        const int x0 = int(rng() % 10), y0 = int(rng() % 8);
        const int x1 = iw - int(rng() % 10), y1 = ih - int(rng() % 8);
        if (trial % 2 == 0 && x1 - x0 >= tw && y1 - y0 >= th) {
            int px = x0 + int(rng() % (x1 - x0 - tw + 1)), py = y0 + int(rng() % (y1 - y0 - th + 1));
            for (int r = 0; r < th; ++r)
                for (int k = 0; k < tw; ++k) img[std::size_t(py + r) * iw + px + k] = 0.5 * t[r * tw + k] + 20;
        }
        NccHit want = referenceBest(img, iw, x0, y0, x1, y1, tw, th, t);
        NccHit got = nccBest(img.data(), iw, x0, y0, x1, y1, tw, th, t.data());
        EXPECT_NEAR(got.score, want.score, 1e-9) << "trial " << trial;
        EXPECT_EQ(got.x, want.x) << "trial " << trial;
        EXPECT_EQ(got.y, want.y) << "trial " << trial;
    }
}

TEST(Ncc, FirstMaximumWins) {
    // The pattern appears twice on one row and once further down: the upper-left one wins.
    const int iw = 30, ih = 20;
    std::vector<double> img(std::size_t(iw) * ih, 10);
    std::vector<double> t = {0, 200, 50, 120};
    auto plant = [&](int x, int y) {
        img[std::size_t(y) * iw + x] = 0;
        img[std::size_t(y) * iw + x + 1] = 200;
        img[std::size_t(y + 1) * iw + x] = 50;
        img[std::size_t(y + 1) * iw + x + 1] = 120;
    };
    plant(20, 5);
    plant(6, 5);
    plant(2, 12);
    NccHit h = nccBest(img.data(), iw, 0, 0, iw, ih, 2, 2, t.data());
    EXPECT_EQ(h.x, 6);
    EXPECT_EQ(h.y, 5);
    EXPECT_NEAR(h.score, 1, 1e-12);
}

TEST(Ncc, FlatAndTooSmall) {
    std::vector<double> flat(100, 42);
    std::vector<double> t = {1, 2, 3, 4};
    NccHit h = nccBest(flat.data(), 10, 2, 3, 10, 10, 2, 2, t.data());
    EXPECT_EQ(h.score, 0);
    EXPECT_EQ(h.x, 2);
    EXPECT_EQ(h.y, 3);
    // A flat template scores 0 everywhere.
    std::vector<double> img(100);
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = double(i * 7 % 13);
    std::vector<double> ft(4, 9);
    EXPECT_EQ(nccBest(img.data(), 10, 0, 0, 10, 10, 2, 2, ft.data()).score, 0);
    // No placement at all.
    h = nccBest(img.data(), 10, 4, 5, 5, 10, 2, 2, t.data());
    EXPECT_EQ(h.score, -1);
    EXPECT_EQ(h.x, 4);
    EXPECT_EQ(h.y, 5);
    Tmpl a{2, 2, {1, 2, 3, 4}}, b{2, 2, {4, 3, 2, 1}};
    const Tmpl* both[] = {&a, &b};
    EXPECT_NEAR(nccMaxAny(img.data(), 10, 0, 0, 10, 10, both),
                std::max(nccMax(img.data(), 10, 0, 0, 10, 10, a), nccMax(img.data(), 10, 0, 0, 10, 10, b)), 0);
    EXPECT_EQ(nccMaxAny(img.data(), 10, 0, 0, 1, 1, both), -1);
}

}  // namespace
}  // namespace pelorin::detect
