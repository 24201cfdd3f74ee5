#!/usr/bin/env bash
# Generates the development deployment: UIDAI test certificates, management-server
# key pairs, shared keys and the CA with which the simulator issues device
# certificates. Run once; the output is committed so every build uses the same keys.
# Everything under private/ is for tests and simulators only.
set -euo pipefail
out=${1:-$(dirname "$0")/dev}
priv="$out/private"
mkdir -p "$priv"
# Lines separated by CR LF, with no line end after the last one.
crlf() { python3 -c 'import sys; p=sys.argv[1]; t=open(p).read().strip("\n"); open(p,"w",newline="").write(t.replace("\n","\r\n"))' "$1"; }

# The provider's update key: signs the packages the upgrade command names.
gen_update_key() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$priv/update.key" 2>/dev/null
  openssl pkey -in "$priv/update.key" -pubout -out "$out/update.pub"
  crlf "$out/update.pub"
}
# "update-key" makes only this key (for a deployment made before it existed).
if [ "${2:-}" = "update-key" ]; then gen_update_key; exit 0; fi

for env in S PP P; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 \
    -subj "/C=IN/O=Test UIDAI/CN=Test Auth Encryption $env" \
    -keyout "$priv/uidai_$env.key" -out "$out/uidai_$env.crt" 2>/dev/null
  crlf "$out/uidai_$env.crt"
done
for k in A B; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$priv/mgmt_$k.key" 2>/dev/null
  openssl pkey -in "$priv/mgmt_$k.key" -pubout -out "$out/mgmt_$k.pub"
  crlf "$out/mgmt_$k.pub"
  { openssl rand -base64 32; openssl rand -base64 32; } > "$out/shared_$k.txt"
done
gen_update_key
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 \
  -subj "/C=IN/O=Tavrik Dev/CN=Tavrik Dev Device CA" \
  -keyout "$priv/ca.key" -out "$priv/ca.crt" 2>/dev/null
cat > "$priv/README" <<'TXT'
TEST-ONLY private keys of the development deployment. Never ship them.
They exist so that the management-server simulator and the PID decryptor used
by the tests can play the server side.
TXT
