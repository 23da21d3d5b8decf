#!/usr/bin/env bash
# Fuzzes the ProbeMatches field parser with libFuzzer (clang). Usage: fuzz-onvif-probe.sh [BUILD] [SECONDS]
# BUILD is a configured gcc build tree (for the generated gSOAP headers and the serializer library).
set -euo pipefail
BUILD=${1:-build}
SECONDS_TO_RUN=${2:-60}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
GEN=$BUILD/sdk_onvif/RURarizi/onvif/onvif_client
ninja -C "$BUILD" onvif_soap >/dev/null
OUT=$BUILD/fuzz
mkdir -p "$OUT/corpus"
printf 'http://192.168.1.64:8000/onvif/device_service https://192.168.1.64/onvif/device_service\0onvif://www.onvif.org/name/IPC onvif://www.onvif.org/hardware/X100\0urn:uuid:4d454930-0000-1000-8000-0012ab34cd56' > "$OUT/corpus/seed1"
printf 'http://[fe80::1234]:8899/onvif/device_service http://10.1.1.2/onvif/device_service\0manufacturer/Acme\0urn:uuid:a-b' > "$OUT/corpus/seed2"
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined \
  -DWITH_IPV6 -DWITH_OPENSSL -DWITH_GZIP -DWITH_DOM \
  -I"$ROOT" -I"$ROOT/sdk_onvif/RURarizi/onvif/onvif_client" -I"$GEN/gen" -I/usr/share/gsoap/plugin -I/usr/share/gsoap \
  "$ROOT/tests/onvif/fuzz/probe_match_fuzz.cpp" \
  "$ROOT/sdk_onvif/RURarizi/onvif/onvif_client/nvc_discovery.cpp" \
  "$ROOT/sdk_onvif/RURarizi/onvif/onvif_client/onvif_client.cpp" \
  "$ROOT/sdk_onvif/RURarizi/onvif/onvif_client/nvc_api.cpp" \
  "$ROOT/sdk_onvif/RURarizi/onvif/onvif_client/nvc_media.cpp" \
  "$ROOT/sdk_onvif/RURarizi/onvif/onvif_client/nvc_device_mgmt.cpp" \
  "$GEN/gen/soapClient.cpp" \
  "$GEN/libonvif_soap.a" -lgsoapssl++ -lssl -lcrypto -lz -lpthread \
  -o "$OUT/probe_match_fuzz"
"$OUT/probe_match_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 "$OUT/corpus"
