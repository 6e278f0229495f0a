#pragma once
// The host's LAS support: the description of one LAS extra-bytes attribute as the host keeps
// it beside a cloud's variable-length records. 296 bytes: the plain fields of the attribute
// (bytes 0..207 and 256..295) and, in bytes 208..255, three shared references of the host
// (16 bytes each). Only the plain bytes mean anything outside the process, so a stream form
// writes the reference bytes as zeros and a reader leaves the references empty.

#include <cstddef>
#include <cstdint>
#include <memory>

struct LasExtraBytesRecord {
    static constexpr std::size_t Size = 296;
    static constexpr std::size_t ReferencesOffset = 208;
    static constexpr std::size_t ReferencesSize = 48;

    uint8_t head[208] = {};
    std::shared_ptr<void> references[3];
    uint8_t tail[40] = {};
};

static_assert(sizeof(std::shared_ptr<void>) == 16, "a host reference takes 16 bytes");
static_assert(sizeof(LasExtraBytesRecord) == LasExtraBytesRecord::Size,
              "extra-bytes records are 296 bytes");
static_assert(sizeof(LasExtraBytesRecord::head) == LasExtraBytesRecord::ReferencesOffset &&
                  sizeof(LasExtraBytesRecord::references) == LasExtraBytesRecord::ReferencesSize &&
                  LasExtraBytesRecord::ReferencesOffset + LasExtraBytesRecord::ReferencesSize +
                          sizeof(LasExtraBytesRecord::tail) ==
                      LasExtraBytesRecord::Size,
              "plain bytes 0..207 and 256..295 around the three references");
