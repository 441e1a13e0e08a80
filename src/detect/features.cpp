#include "detect/features.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>


#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace pelorin::detect {

// ---- Reference images ----

base::Result<Tmpl> loadGray(std::span<const unsigned char> png) {
    static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G'};
    if (png.size() < 4 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin()))
        return base::fail("cannot decode PNG: not a PNG file");
    int w = 0, h = 0, comp = 0;
    unsigned char* px = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &comp, 0);
    if (!px) return base::fail(std::string("cannot decode PNG: ") + stbi_failure_reason());
    Tmpl t{w, h, std::vector<double>(std::size_t(w) * h)};
    for (std::size_t i = 0; i < t.px.size(); ++i) {
        const unsigned char* p = px + i * comp;
        if (comp == 1) {
            t.px[i] = p[0];
        } else if (comp == 2) {
            t.px[i] = 0.299 * p[0] + 0.587 * p[0] + 0.114 * p[0];
        } else {
            t.px[i] = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        }
    }
    stbi_image_free(px);
    return t;
}

base::Result<RgbImage> decodeRGB(std::span<const unsigned char> png) {
    RgbImage out;
    int comp = 0;
    unsigned char* px = stbi_load_from_memory(png.data(), int(png.size()), &out.w, &out.h, &comp, 3);
    const bool jpeg = png.size() >= 2 && png[0] == 0xFF && png[1] == 0xD8;
    if (!px) return base::fail(std::string(jpeg ? "cannot decode JPEG: " : "cannot decode PNG: ") + stbi_failure_reason());
    out.rgb.assign(px, px + std::size_t(out.w) * out.h * 3);
    stbi_image_free(px);
    return out;
}

// ---- Pixels ----

void Frame::grayBox(std::vector<double>& out, int x0, int x1, int y0, int y1) const {
    out.resize(std::size_t(kGreyW) * kGreyH);
    const std::uint8_t* d = bytes.data();
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t* r0 = d + std::size_t(2 * y) * kFrameW * 3;
        const std::uint8_t* r1 = r0 + std::size_t(kFrameW) * 3;
        double* o = out.data() + std::size_t(y) * kGreyW;
        for (int x = x0; x < x1; ++x) {
            const std::uint8_t* a = r0 + 6 * x;
            const std::uint8_t* b = r1 + 6 * x;
            double s = 0;
            s += 0.299 * a[0] + 0.587 * a[1] + 0.114 * a[2];
            s += 0.299 * a[3] + 0.587 * a[4] + 0.114 * a[5];
            s += 0.299 * b[0] + 0.587 * b[1] + 0.114 * b[2];
            s += 0.299 * b[3] + 0.587 * b[4] + 0.114 * b[5];
            o[x] = s * 0.25;
        }
    }
}

void Frame::gray640(std::vector<double>& out) const { grayBox(out, 0, kGreyW, 0, kGreyH); }

std::vector<double> Frame::gray640() const {
    std::vector<double> out;
    gray640(out);
    return out;
}

HSV hsv(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const int mx = std::max({r, g, b});
    const int mn = std::min({r, g, b});
    const double v = mx;
    const double d = mx - mn;
    const double s = mx == 0 ? 0 : d / v * 255;
    double h = 0;
    if (d != 0) {
        if (r == mx) {
            h = (double(g) - b) * 60 / d;
        } else if (g == mx) {
            h = 60 * (double(b) - r) / d + 120;
        } else {
            h = (double(r) - g) * 60 / d + 240;
        }
        if (h < 0) h += 360;
    }
    return {h, s, v};
}

std::vector<double> Frame::whiteRows(int x0, int x1, int y0, int y1) const {
    std::vector<double> out;
    out.reserve(std::size_t(x1 - x0) * (y1 - y0));
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            RGB p = rgb(x, y);
            out.push_back(whiteness(p.r, p.g, p.b));
        }
    return out;
}

double max3(double a, double b, double c) { return std::max(a, std::max(b, c)); }

NccHit money(const std::vector<double>& grey) { return money(grey, Refs()); }

NccHit money(const std::vector<double>& grey, const References& r) {
    NccHit t = nccBest(grey.data(), kGreyW, 5, 15, 70, 175, r.total);
    if (t.score < 0.6) return {t.x, t.y, std::max(t.score, 0.0)};
    double c = nccMax(grey.data(), kGreyW, t.x + 60, std::max(t.y - 8, 0), t.x + 120, t.y + int(r.total.h) + 8, r.coin);
    return {t.x, t.y, std::min(t.score, c)};
}

Frame::Bonus Frame::bonusLine(const std::vector<double>& grey, int x, int y) const {
    Bonus out;
    int n = 0, white = 0;
    for (int row = 2 * (y + 16); row < 2 * (y + 30) && row < kFrameH; row += 2)
        for (int col = 2 * x; col < 2 * x + 120 && col < kFrameW; col += 2) {
            RGB p = rgb(col, row);
            ++n;
            if (whiteness(p.r, p.g, p.b) > 110) ++white;
        }
    out.line = n > 0 && double(white) / n > 0.08;
    const References& r = Refs();
    for (const Tmpl* t : {&r.winbonus, &r.winbonusPC}) {
        double s = nccMax(grey.data(), kGreyW, std::max(x - 3, 0), y + 14, std::min(x + int(t->w) + 3, kGreyW),
                          std::min(y + int(t->h) + 22, kGreyH), *t);
        out.winBonus = std::max(out.winBonus, s);
    }
    return out;
}

void Frame::markers(Features& f) const {
    f.L = 0;
    f.R = 0;
    auto lit = [&](int c) {
        int sum = 0;
        for (int y = 33; y <= 39; ++y)
            for (int x = c - 3; x <= c + 3; ++x) {
                RGB p = rgb(x, y);
                sum += std::max({p.r, p.g, p.b});
            }
        return double(sum) / 49 > 150;
    };
    for (int c : {536, 513, 490})
        if (lit(c)) ++f.L;
    for (int c : {742, 765, 788})
        if (lit(c)) ++f.R;
    f.Flash = f.L + f.R == 6;
}

double Frame::rankBlue() const {
    int sat = 0, blue = 0;
    for (int y = 60; y <= 113; ++y)
        for (int x = 224; x <= 363; ++x) {
            RGB p = rgb(x, y);
            HSV c = hsv(p.r, p.g, p.b);
            if (c.s > 90 && c.v > 120) {
                ++sat;
                if (c.h >= 190 && c.h <= 250) ++blue;
            }
        }
    if (sat <= 80) return -1;
    return double(blue) / sat;
}

double practiceScore(const Frame& frame) {
    thread_local std::vector<double> grey;
    frame.grayBox(grey, 290, 350, 8, 46);
    return practiceScore(grey);
}

double practiceScore(const std::vector<double>& grey) {
    const References& r = Refs();
    const Tmpl* ts[] = {&r.infinity, &r.infinityDark};
    return nccMaxAny(grey.data(), kGreyW, 290, 8, 350, 46, ts);
}

Features Analyze(const Frame& frame) {
    const References& r = Refs();
    // Only the parts of the grey image that the searches below can reach are computed.
    thread_local std::vector<double> grey;
    frame.grayBox(grey, 282, 360, 125, 202);  // VS
    frame.grayBox(grey, 10, 80, 27, 77);      // ranked captions
    frame.grayBox(grey, 54, 118, 8, 30);      // left HUD caption
    frame.grayBox(grey, 490, 590, 8, 30);     // right HUD caption
    const double* g = grey.data();

    Features f;
    f.VS = nccMax(g, kGreyW, 282, 125, 360, 202, r.vs);
    f.Blue = -1;
    f.Rank = nccMax(g, kGreyW, 10, 27, 80, 77, r.rankpts);
    const Tmpl* left[] = {&r.tpLeft, &r.tpLeftProwess};
    const Tmpl* right[] = {&r.tpRight, &r.tpRightProwess};
    f.HUDLeft = nccMaxAny(g, kGreyW, 54, 8, 118, 30, left);
    f.HUDRight = nccMaxAny(g, kGreyW, 490, 8, 590, 30, right);
    if (f.Label()) {
        frame.grayBox(grey, 290, 350, 8, 46);
        f.Practice = practiceScore(grey);
    } else {
        // TOTAL in (5, 15)-(70, 175); the coin and WIN BONUS searches next to it stay within this.
        frame.grayBox(grey, 0, 165, 7, 198);
        NccHit m = money(grey);
        f.Money = m.score;
        if (f.Money > 0.7) {
            Frame::Bonus b = frame.bonusLine(grey, m.x, m.y);
            f.BonusLine = b.line;
            f.WinBonus = b.winBonus;
        }
    }
    if (f.HUD()) frame.markers(f);
    if (f.Rank > 0.6) f.Blue = frame.rankBlue();
    return f;
}

}  // namespace pelorin::detect
