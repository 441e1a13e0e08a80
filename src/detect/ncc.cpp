// Template search by normalised cross-correlation. Window sums come from a summed-area table of
// the search region; the correlation with the template is accumulated one template pixel at a
// time for blocks of neighbouring placements, loops the compiler vectorises, skipping the pixels
// of the template's flat backing.
#include <algorithm>
#include <cmath>
#include <vector>

#include "detect/features.hpp"

namespace pelorin::detect {

namespace {

// Scratch buffers reused by every search on this thread.
struct Scratch {
    std::vector<double> s1, s2, acc, w;
    std::vector<std::size_t> off;
};

// The most frequent value of a template (its backing, for text on a flat ground), found among
// values that round to the same integer 0..255; the template's first value otherwise.
double commonValue(const double* t, int n) {
    int count[256] = {};
    int first[256];
    for (int i = 0; i < n; ++i) {
        const double v = t[i];
        if (!(v >= 0 && v < 255.5)) continue;
        const int b = int(v + 0.5);
        if (count[b]++ == 0) first[b] = i;
    }
    int best = -1;
    for (int b = 0; b < 256; ++b)
        if (count[b] > 0 && (best < 0 || count[b] > count[best])) best = b;
    return best < 0 ? t[0] : t[first[best]];
}
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Correlation of the template's non-zero weights with B consecutive placements on each of R
// consecutive rows, starting at src0. Weight i applies to the pixel off[i] values after a
// placement's top-left corner. The sums stay in registers while the weights are walked once;
// several rows give the processor independent chains of additions.
template <int B, int R, bool Fma>
__attribute__((always_inline)) inline void correlate(const double* __restrict src0, std::size_t stride,
                                                     const std::size_t* __restrict off, const double* __restrict w,
                                                     int m, double* __restrict out, std::size_t outStride) {
    double a[R][B] = {};
    for (int i = 0; i < m; ++i) {
        const double tv = w[i];
        const double* base = src0 + off[i];
        for (int q = 0; q < R; ++q) {
            const double* s = base + std::size_t(q) * stride;
            if constexpr (Fma) {
                for (int k = 0; k < B; ++k) a[q][k] = __builtin_fma(tv, s[k], a[q][k]);
            } else {
                for (int k = 0; k < B; ++k) a[q][k] += tv * s[k];
            }
        }
    }
    for (int q = 0; q < R; ++q)
        for (int k = 0; k < B; ++k) out[q * outStride + k] = a[q][k];
}

// All nx placements of R rows into acc (R rows of nx values).
template <int R, bool Fma>
__attribute__((always_inline)) inline void correlateRows(const double* src, std::size_t stride, const std::size_t* off,
                                                         const double* w, int m, double* acc, int nx) {
    int x = 0;
    for (; x + 8 <= nx; x += 8) correlate<8, R, Fma>(src + x, stride, off, w, m, acc + x, std::size_t(nx));
    for (; x + 4 <= nx; x += 4) correlate<4, R, Fma>(src + x, stride, off, w, m, acc + x, std::size_t(nx));
    for (; x < nx; ++x) correlate<1, R, Fma>(src + x, stride, off, w, m, acc + x, std::size_t(nx));
}

constexpr int kMaxRows = 4;  // rows of placements correlated together

void correlatePlain(const double* src, std::size_t stride, const std::size_t* off, const double* w, int m,
                    double* acc, int nx, int rows) {
    if (rows == 4) {
        correlateRows<2, false>(src, stride, off, w, m, acc, nx);
        correlateRows<2, false>(src + 2 * stride, stride, off, w, m, acc + 2 * std::size_t(nx), nx);
    } else if (rows == 3) {
        correlateRows<2, false>(src, stride, off, w, m, acc, nx);
        correlateRows<1, false>(src + 2 * stride, stride, off, w, m, acc + 2 * std::size_t(nx), nx);
    } else if (rows == 2) {
        correlateRows<2, false>(src, stride, off, w, m, acc, nx);
    } else {
        correlateRows<1, false>(src, stride, off, w, m, acc, nx);
    }
}

#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32)
// The same with 256-bit vectors and fused multiply-add where the processor has them. (Not on
// Windows: GCC there does not align the stack for spilled 256-bit values.)
#define PL_HAVE_AVX2 1
__attribute__((target("avx2,fma"))) void correlateAvx2(const double* src, std::size_t stride, const std::size_t* off,
                                                       const double* w, int m, double* acc, int nx, int rows) {
    if (rows == 4) {
        correlateRows<4, true>(src, stride, off, w, m, acc, nx);
    } else if (rows == 3) {
        correlateRows<3, true>(src, stride, off, w, m, acc, nx);
    } else if (rows == 2) {
        correlateRows<2, true>(src, stride, off, w, m, acc, nx);
    } else {
        correlateRows<1, true>(src, stride, off, w, m, acc, nx);
    }
}
const bool kAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#endif

}  // namespace

NccHit nccBest(const double* img, int imgW, int x0, int y0, int x1, int y1, int tw, int th, const double* tpx) {
    NccHit best{x0, y0, -1};
    const int nx = x1 - x0 - tw + 1;
    const int ny = y1 - y0 - th + 1;
    if (nx <= 0 || ny <= 0 || tw <= 0 || th <= 0) return best;
    const int n = tw * th;
    const double N = n;

    Scratch& sc = scratch();
    // Energy of the zero-mean template t - mean. The correlation with it is computed as
    // sum((t - b) I) + (b - mean) S1 with b the template's most common value, so that the pixels
    // of its flat backing (t = b) need no work at all.
    double tsum = 0;
    for (int i = 0; i < n; ++i) tsum += tpx[i];
    const double tmean = tsum / N;
    double T = 0;
    for (int i = 0; i < n; ++i) T += (tpx[i] - tmean) * (tpx[i] - tmean);
    const double b = commonValue(tpx, n);
    const double shift = b - tmean;
    sc.off.clear();
    sc.w.clear();
    for (int r = 0; r < th; ++r)
        for (int c = 0; c < tw; ++c) {
            const double v = tpx[r * tw + c] - b;
            if (v == 0) continue;
            sc.off.push_back(std::size_t(r) * imgW + c);
            sc.w.push_back(v);
        }
    const int m = int(sc.w.size());

    // Summed-area tables of the region, (rw + 1) x (rh + 1).
    const int rw = x1 - x0, rh = y1 - y0, sw = rw + 1;
    sc.s1.assign(std::size_t(sw) * (rh + 1), 0.0);
    sc.s2.assign(std::size_t(sw) * (rh + 1), 0.0);
    for (int y = 0; y < rh; ++y) {
        const double* row = img + std::size_t(y0 + y) * imgW + x0;
        double r1 = 0, r2 = 0;
        double* a1 = &sc.s1[std::size_t(y + 1) * sw];
        double* a2 = &sc.s2[std::size_t(y + 1) * sw];
        const double* p1 = a1 - sw;
        const double* p2 = a2 - sw;
        for (int x = 0; x < rw; ++x) {
            r1 += row[x];
            r2 += row[x] * row[x];
            a1[x + 1] = p1[x + 1] + r1;
            a2[x + 1] = p2[x + 1] + r2;
        }
    }

    sc.acc.resize(std::size_t(kMaxRows) * nx);
    const std::size_t* off = sc.off.data();
    const double* w = sc.w.data();
    for (int y = 0; y < ny; ++y) {
        // Correlations are made several rows at a time and scored row by row.
        const double* acc = sc.acc.data() + std::size_t(y % kMaxRows) * nx;
        if (y % kMaxRows == 0) {
            const double* src = img + std::size_t(y0 + y) * imgW + x0;
            const int rows = std::min(kMaxRows, ny - y);
#ifdef PL_HAVE_AVX2
            if (kAvx2) {
                correlateAvx2(src, std::size_t(imgW), off, w, m, sc.acc.data(), nx, rows);
            } else {
                correlatePlain(src, std::size_t(imgW), off, w, m, sc.acc.data(), nx, rows);
            }
#else
            correlatePlain(src, std::size_t(imgW), off, w, m, sc.acc.data(), nx, rows);
#endif
        }
        const double* t1 = &sc.s1[std::size_t(y) * sw];
        const double* b1 = &sc.s1[std::size_t(y + th) * sw];
        const double* t2 = &sc.s2[std::size_t(y) * sw];
        const double* b2 = &sc.s2[std::size_t(y + th) * sw];
        for (int x = 0; x < nx; ++x) {
            const double S1 = b1[x + tw] - b1[x] - t1[x + tw] + t1[x];
            const double S2 = b2[x + tw] - b2[x] - t2[x + tw] + t2[x];
            const double m = S1 / N;
            double var = S2 - N * m * m;
            // Rounding in the table leaves tiny residues on flat windows; real texture is far above this.
            if (var < 1e-7) var = 0;
            const double rr = std::sqrt(var * T);
            if (rr < 1e-6) {
                if (best.score < 0) best.score = 0;
                continue;
            }
            const double s = (acc[x] + shift * S1) / rr;
            if (s > best.score) best = {x0 + x, y0 + y, s};
        }
    }
    return best;
}

NccHit nccBest(const double* img, int imgW, int x0, int y0, int x1, int y1, const Tmpl& t) {
    return nccBest(img, imgW, x0, y0, x1, y1, int(t.w), int(t.h), t.px.data());
}

double nccMax(const double* img, int imgW, int x0, int y0, int x1, int y1, const Tmpl& t) {
    return nccBest(img, imgW, x0, y0, x1, y1, t).score;
}

double nccMaxAny(const double* img, int imgW, int x0, int y0, int x1, int y1, std::span<const Tmpl* const> ts) {
    double best = -1;
    for (const Tmpl* t : ts) {
        double s = nccMax(img, imgW, x0, y0, x1, y1, *t);
        if (s > best) best = s;
    }
    return best;
}

}  // namespace pelorin::detect
