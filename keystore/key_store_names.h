// The names of the key-store files in the state folder: the one place that
// spells them, shared by the service and the root installer (which removes
// the key stores after an upgrade and links nothing else of the key store).
#pragma once

namespace tavrik {

// The device key store.
constexpr char kKeyStoreFile[] = "tsxDevice.p12";
// The registration's key until the device is registered.
constexpr char kTempKeyStoreFile[] = "tsxDevice_temp.p12";
// The new key of a registration or rotation until its certificate is issued
// and confirmed; only then does it replace the key store.
constexpr char kNewKeyStoreFile[] = "tsxDevice_new.p12";

}  // namespace tavrik
