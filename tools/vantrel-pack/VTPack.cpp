#include "VTPack.h"

#include <random>

#include "VTConfigManager/VTSecurity.h"
#include "VTUtils/VTBase64.h"
#include "VTUtils/VTMD5.h"

namespace Vantrel {

int packModel(const std::string& plain, const std::string& key, const std::string& iv, PackedModel& out) {
    if (key.size() != 16 || iv.size() != 16) return -1;
    if (plain.size() > 0x7FFFFFF0u) return -1;
    std::string cipher = plain;
    cipher.resize((plain.size() + 15) / 16 * 16, '\0');
    if (VTCrypt::encrypt(reinterpret_cast<unsigned char*>(&cipher[0]), (int)cipher.size(),
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 0)
        return -1;
    std::string md5 = VTMD5(cipher.data(), (unsigned)cipher.size()).hexdigest();
    // Key material: the file key followed by one filler block, enciphered with
    // the first 16 digest characters as key and chaining value.
    std::string k1 = md5.substr(0, 16);
    std::string material = key + std::string(16, '\0');
    for (int j = 0; j < 16; ++j) material[16 + j] = (char)(0xA5 ^ j);
    VTCrypt::encrypt(reinterpret_cast<unsigned char*>(&material[0]), (int)material.size(),
                     reinterpret_cast<const unsigned char*>(k1.data()),
                     reinterpret_cast<const unsigned char*>(k1.data()));
    out.cipher = std::move(cipher);
    out.md5 = md5;
    out.secret = VTBase64::encode(material);
    out.size = (int)plain.size();
    return 0;
}

std::string randomKey() {
    std::random_device rd;
    std::string key(16, '\0');
    for (auto& ch : key) ch = (char)(rd() & 0xFF);
    return key;
}

}  // namespace Vantrel
