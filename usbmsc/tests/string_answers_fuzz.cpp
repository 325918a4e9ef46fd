// A text or byte string read from a drive element by element (MscStringRead, the steps of readString and
// readOctedString), each element's answer as the drive writes it into the interface file: an answer
// record, read back through readFile from a scratch folder that stands for the volume when asked, and
// decoded as the command exchange decodes it.
// Input: byte 0 bit 0 a byte string (else a text), bit 1 every answer through the file, bit 2 the first
// answer file is the rest of the input as it is (any size; a file that is no answer record is a read that
// timed out); then the answers, each a count n and n value bytes, or 0 and four bytes of an abort code.
// Once the input ends the drive answers "object does not exist".
// Checked: readFile gives back exactly the file's bytes; the reads go through the sub-indices from 0
// upwards, never past 255; a text holds at most 254 characters of 7 bits, a byte string at most 255
// bytes; a failed read carries the failure of the answer that ended it.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "usbmsc/src/ostrel_usb_msc.hpp"

namespace {

using crv::OstrelUsbMsc;
using Bytes = std::vector<uint8_t>;

// The scratch volume: one folder for the whole run, removed at its end. In memory where the machine has
// such a file system: a direct read of a file just written on a disk waits for the disk.
struct Volume {
    Volume() {
        std::error_code noShm;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", noShm)
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string pattern = (base / "corvane-msc-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Volume() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // Writes the file as the drive does, then reads it back as the command exchange does.
    crv::ResultArrayByte roundTrip(Bytes const& bytes) const {
        {
            std::ofstream out(path + "/" + OstrelUsbMsc::interfaceFile, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (!out) std::abort();
        }
        crv::ResultArrayByte read = OstrelUsbMsc::readFile(path, OstrelUsbMsc::interfaceFile);
        if (read.hasError() || read.getResult() != bytes) std::abort();
        return read;
    }
    std::string path;
};

struct Answers {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    // The next answer record as the drive writes it.
    Bytes next() {
        Bytes record(OstrelUsbMsc::recordSize, 0);
        record[0] = '<';
        if (at >= size) {
            const uint32_t abort = 0x06020000;
            for (int i = 0; i < 4; ++i) record[2 + i] = static_cast<uint8_t>(abort >> (8 * i));
            return record;
        }
        const uint8_t count = data[at++];
        record[1] = count;
        const size_t values = count == 0 ? 4 : count;
        for (size_t i = 0; i < values && at < size; ++i) record[2 + i] = data[at++];
        return record;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const Volume volume;
    const auto kind = (data[0] & 1) != 0 ? crv::MscStringRead::Kind::Bytes : crv::MscStringRead::Kind::Text;
    const bool throughFiles = (data[0] & 2) != 0;
    const bool rawFirst = (data[0] & 4) != 0;
    Answers answers{data + 1, size - 1};

    crv::MscStringRead read(kind);
    crv::ResultInt last(0);
    int expected = 0;
    int reads = 0;
    for (int sub = read.nextSubIndex(); sub >= 0; sub = read.nextSubIndex()) {
        if (sub != expected || sub > 255 || ++reads > 256) std::abort();
        const std::string command = OstrelUsbMsc::readCommand(0x1008, static_cast<uint8_t>(sub));
        Bytes record;
        if (rawFirst && sub == 0) {
            record.assign(data + 1, data + size);
            answers.at = answers.size;
            record = volume.roundTrip(record).getResult();
        } else {
            record = answers.next();
            if (throughFiles) record = volume.roundTrip(record).getResult();
        }
        last = OstrelUsbMsc::isAnswerRecord(record)
                   ? OstrelUsbMsc::decodeAnswerRecord(record, command)
                   : crv::ResultInt(crv::CrvErrorCode::TimeoutError, "Timeout while waiting for a result");
        read.take(last);
        ++expected;
    }
    if (kind == crv::MscStringRead::Kind::Text) {
        const crv::ResultString text = read.text();
        if (text.hasError()) {
            if (text.getErrorCode() != last.getErrorCode() || text.getExErrorCode() != last.getExErrorCode()) std::abort();
            return 0;
        }
        if (text.getResult().size() > 254) std::abort();
        for (char c : text.getResult()) {
            if ((static_cast<unsigned char>(c) & 0x80) != 0) std::abort();
        }
    } else {
        const crv::ResultArrayByte bytes = read.bytes();
        if (bytes.hasError()) {
            if (bytes.getErrorCode() != last.getErrorCode() || bytes.getExErrorCode() != last.getExErrorCode()) {
                std::abort();
            }
            return 0;
        }
        if (bytes.getResult().size() > 255) std::abort();
    }
    return 0;
}
