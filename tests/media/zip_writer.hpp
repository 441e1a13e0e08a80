#pragma once
// Builds small ZIP archives in memory (deflated or stored entries) for the download tests.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::test {

class ZipWriter {
public:
    // damaged: the entry's recorded CRC does not match its data, so extracting it fails at its end.
    void add(const std::string& name, const std::string& data, bool deflate = true, bool damaged = false) {
        std::string packed = deflate ? compress(data) : data;
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        if (damaged) crc ^= 1;
        std::uint16_t method = deflate ? 8 : 0;
        std::uint32_t offset = static_cast<std::uint32_t>(out_.size());
        u32(out_, 0x04034b50);
        u16(out_, 20);
        u16(out_, 0);
        u16(out_, method);
        u16(out_, 0);
        u16(out_, 0x21);
        u32(out_, crc);
        u32(out_, static_cast<std::uint32_t>(packed.size()));
        u32(out_, static_cast<std::uint32_t>(data.size()));
        u16(out_, static_cast<std::uint16_t>(name.size()));
        u16(out_, 0);
        out_ += name;
        out_ += packed;

        u32(dir_, 0x02014b50);
        u16(dir_, 20);
        u16(dir_, 20);
        u16(dir_, 0);
        u16(dir_, method);
        u16(dir_, 0);
        u16(dir_, 0x21);
        u32(dir_, crc);
        u32(dir_, static_cast<std::uint32_t>(packed.size()));
        u32(dir_, static_cast<std::uint32_t>(data.size()));
        u16(dir_, static_cast<std::uint16_t>(name.size()));
        u16(dir_, 0);
        u16(dir_, 0);
        u16(dir_, 0);
        u16(dir_, 0);
        u32(dir_, 0);
        u32(dir_, offset);
        dir_ += name;
        ++count_;
    }

    std::string finish() const {
        std::string z = out_ + dir_;
        u32(z, 0x06054b50);
        u16(z, 0);
        u16(z, 0);
        u16(z, count_);
        u16(z, count_);
        u32(z, static_cast<std::uint32_t>(dir_.size()));
        u32(z, static_cast<std::uint32_t>(out_.size()));
        u16(z, 0);
        return z;
    }

private:
    static void u16(std::string& s, std::uint16_t v) {
        s += static_cast<char>(v & 0xff);
        s += static_cast<char>(v >> 8);
    }
    static void u32(std::string& s, std::uint32_t v) {
        u16(s, static_cast<std::uint16_t>(v & 0xffff));
        u16(s, static_cast<std::uint16_t>(v >> 16));
    }
    static std::string compress(const std::string& data) {
        z_stream zs{};
        deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(data.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, Z_FINISH);
        out.resize(zs.total_out);
        deflateEnd(&zs);
        return out;
    }

    std::string out_, dir_;
    std::uint16_t count_ = 0;
};

}  // namespace pelorin::test
