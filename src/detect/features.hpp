#pragma once
// Measurements of one analysis frame: template scores on a half-size grey image and colour counts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/frame.hpp"
#include "base/result.hpp"

namespace pelorin::detect {

using base::kFrameBytes;
using base::kFrameH;
using base::kFrameW;
inline constexpr int kGreyW = 640;
inline constexpr int kGreyH = 360;

// One grey template.
struct Tmpl {
    std::int64_t w = 0;
    std::int64_t h = 0;
    std::vector<double> px;  // w * h values, row-major, 0 to 255
};

struct NameTmpl {
    std::string Name;
    Tmpl t;
    std::string file;  // "ARMOR_KING~2.png"
};

struct Features;
struct References;

struct RGB {
    std::uint8_t r, g, b;
};

// A 1280x720 RGB picture (R, G, B per pixel, rows top to bottom). The bytes belong to the caller
// and must be exactly kFrameBytes long.
struct Frame {
    std::span<const std::uint8_t> bytes;

    RGB rgb(int x, int y) const {
        const std::uint8_t* p = bytes.data() + 3 * (std::size_t{kFrameW} * y + x);
        return {p[0], p[1], p[2]};
    }
    // The 640x360 grey image: each value is the mean luma of a 2x2 block.
    std::vector<double> gray640() const;
    void gray640(std::vector<double>& out) const;
    // Computes only grey columns x0..x1-1 of rows y0..y1-1 into a 640x360 image; the rest of out
    // is left as it was.
    void grayBox(std::vector<double>& out, int x0, int x1, int y0, int y1) const;
    // Whiteness max(0, v - 1.5 s) of columns x0..x1-1 and rows y0..y1-1, row-major.
    std::vector<double> whiteRows(int x0, int x1, int y0, int y1) const;
    // The white text line under a TOTAL caption at grey (x, y) and the WIN BONUS caption score.
    struct Bonus {
        bool line = false;
        double winBonus = 0;
    };
    Bonus bonusLine(const std::vector<double>& grey, int x, int y) const;
    // Fills L, R and Flash from the six round-marker boxes.
    void markers(Features& f) const;
    // Share of blue among the saturated pixels of the ranked banner, -1 with too few of them.
    double rankBlue() const;
};

struct Features {
    double VS = 0;
    double Rank = 0;
    double HUDLeft = 0;
    double HUDRight = 0;
    std::int64_t L = 0;
    std::int64_t R = 0;
    bool Flash = false;
    double Blue = -1;
    double Practice = 0;
    double Money = 0;
    bool BonusLine = false;
    double WinBonus = 0;
    bool ByName = false;

    bool IsVS() const { return VS > 0.75; }
    bool IsResult() const { return Rank > 0.75; }
    bool IsMoney() const { return Money > 0.7; }
    bool IsEnd() const { return IsResult() || IsMoney(); }
    bool IsPractice() const { return Practice > 0.6; }
    bool IsWinBonus() const { return BonusLine && WinBonus > 0.75; }
    bool Label() const { return (HUDLeft > HUDRight ? HUDLeft : HUDRight) > 0.7; }
    bool HUD() const { return (Label() || ByName) && !IsPractice(); }
};

// Measures one frame. ByName is always false in the result.
Features Analyze(const Frame& frame);

struct HSV {
    double h, s, v;
};
HSV hsv(std::uint8_t r, std::uint8_t g, std::uint8_t b);
inline double whiteness(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    HSV c = hsv(r, g, b);
    double w = c.v - 1.5 * c.s;
    return w > 0 ? w : 0;
}

struct NccHit {
    int x = 0;
    int y = 0;
    double score = -1;
};

// Best placement of a template whose top-left corner (x, y) satisfies x0 <= x, x + tw <= x1,
// y0 <= y, y + th <= y1 in an image imgW values wide. The first maximum in row-major order wins;
// a flat window scores 0; no placement gives (x0, y0, -1).
NccHit nccBest(const double* img, int imgW, int x0, int y0, int x1, int y1, int tw, int th, const double* tpx);
NccHit nccBest(const double* img, int imgW, int x0, int y0, int x1, int y1, const Tmpl& t);
double nccMax(const double* img, int imgW, int x0, int y0, int x1, int y1, const Tmpl& t);
// Best score over the templates, -1 when none has a placement.
double nccMaxAny(const double* img, int imgW, int x0, int y0, int x1, int y1, std::span<const Tmpl* const> ts);

// Fight-money panel on the grey image: TOTAL position and its score confirmed by the coin.
NccHit money(const std::vector<double>& grey);
NccHit money(const std::vector<double>& grey, const References& r);
double max3(double a, double b, double c);

// A set of reference images.
struct References {
    Tmpl vs, rankpts, tpLeft, tpLeftProwess, tpRight, tpRightProwess, infinity, infinityDark, total, coin,
        winbonus, winbonusPC;
    std::vector<NameTmpl> names;  // sorted by Name, byte order
};

// Loads the built-in reference images once; the error names the image that failed.
base::Status Init();
// The reference images in use (detect/references.hpp); loads the built-in ones on first use and
// ends the program if a built-in image is bad.
const References& Refs();

// Decodes one PNG into grey values (8-bit grey as is, otherwise 0.299 R + 0.587 G + 0.114 B).
base::Result<Tmpl> loadGray(std::span<const unsigned char> png);

// Decodes one PNG or JPEG picture into 8-bit RGB.
struct RgbImage {
    int w = 0, h = 0;
    std::vector<std::uint8_t> rgb;
};
base::Result<RgbImage> decodeRGB(std::span<const unsigned char> png);

// The display name of a name image's file name: no ".png", cut at "~", "_" as blanks.
std::string displayName(std::string_view file);

// The infinity search used by Analyze and by names mode.
double practiceScore(const std::vector<double>& grey);
double practiceScore(const Frame& frame);

}  // namespace pelorin::detect
