#!/bin/sh
# The signing step of make dist (scripts/sign-windows) with throw-away
# certificates: it signs quenwick.exe so that osslsigncode verifies it against
# that certificate, the signed exe still takes the direct road under Wine, and
# it refuses bad input without leaving any output or showing the password.
#   sign_windows_test.sh SRC WINE_TESTS
# WINE_TESTS is the Linux build's wine_tests; the exe is that of
# QUENWICK_WINDOWS_BUILD (default SRC/build-windows), as for wine_tests.
# Exit 77 (skipped) without the exe, openssl or osslsigncode.
set -eu

src=$1
wine_tests=$2
exe=${QUENWICK_WINDOWS_BUILD:-$src/build-windows}/quenwick.exe
sign=$src/scripts/sign-windows
skip() {
  echo "skipped: $*"
  exit 77
}
[ -f "$exe" ] || skip "$exe is missing: build the Windows launcher first"
for tool in openssl osslsigncode; do
  command -v $tool >/dev/null 2>&1 || skip "$tool is missing (scripts/install-deps)"
done

work=$(mktemp -d /tmp/quenwick-sign-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir tmp out
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# The certificates: one for code signing, an in-house one with no key-usage
# extension at all, one whose key usage leaves out signatures, one for web
# servers, one that expired.
password=quenwick-test-$$-secret
printf '%s\n' "$password" >password
printf 'not-%s\n' "$password" >wrong-password
certificate() {  # name, openssl req options...
  name=$1
  shift
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.pem" -days 2 \
    -subj "/CN=Quenwick test $name" "$@" 2>/dev/null
}
certificate signer -addext extendedKeyUsage=codeSigning -addext keyUsage=digitalSignature
certificate inhouse -addext extendedKeyUsage=codeSigning
certificate nosign -addext extendedKeyUsage=codeSigning -addext keyUsage=keyEncipherment
certificate web -addext extendedKeyUsage=serverAuth
# The in-house row means nothing if openssl's configuration adds a key usage.
if openssl x509 -in inhouse.pem -noout -text | grep -q 'X509v3 Key Usage'; then
  fail "openssl req gave the in-house certificate a key usage: the row tests nothing"
fi
# openssl req takes no past dates; openssl ca does.
openssl req -new -key signer.key -subj "/CN=Quenwick test expired" -out expired.csr
: >index.txt
printf '[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\nrand_serial = yes\ndefault_md = sha256\npolicy = any\nx509_extensions = code\n[any]\ncommonName = supplied\n[code]\nextendedKeyUsage = codeSigning\n' >ca.cnf
openssl ca -batch -notext -config ca.cnf -selfsign -keyfile signer.key -in expired.csr \
  -out expired.pem -startdate 20200101000000Z -enddate 20200102000000Z 2>/dev/null
cp signer.key expired.key
for name in signer inhouse nosign web expired; do
  openssl pkcs12 -export -inkey "$name.key" -in "$name.pem" -out "$name.p12" -passout file:password
done
echo "not a certificate" >garbage.p12

# Runs the step with TMPDIR of its own; the output in $work/log.
run_sign() {  # pkcs12, password file, out
  QUENWICK_SIGN_PKCS12=$1 QUENWICK_SIGN_PASSWORD_FILE=$2 TMPDIR=$work/tmp \
    "$sign" "$exe" "$3" >log 2>&1
}

# Refused, with a message naming the problem, and no output.
while IFS='|' read -r case p12 pass_file expected; do
  rm -f out/quenwick.exe
  if run_sign "$p12" "$pass_file" out/quenwick.exe; then
    fail "$case: signed"
  fi
  grep -q "$expected" log || fail "$case: the message lacks \"$expected\": $(cat log)"
  [ ! -e out/quenwick.exe ] && [ ! -e out/quenwick.exe.part ] || fail "$case: left output behind"
done <<ROWS
wrong password|signer.p12|wrong-password|wrong password
not for code signing|web.p12|password|is not for code signing
key usage without signatures|nosign.p12|password|may not make signatures (key usage: Key Encipherment)
expired|expired.p12|password|expired on
missing certificate file|none.p12|password|cannot read the certificate file none.p12
missing password file|signer.p12|none|cannot read the password file none
not a PKCS#12 file|garbage.p12|password|not a PKCS#12 file
ROWS

# Signed, and verified against the test certificate; the in-house one (no key
# usage: its key's use is not restricted) first, the one kept for Wine last.
for name in inhouse signer; do
  if run_sign $name.p12 password out/quenwick.exe; then
    osslsigncode verify -CAfile $name.pem -in out/quenwick.exe >verify.log 2>&1 ||
      fail "$name: osslsigncode verify refused the signed exe: $(cat verify.log)"
    grep -q "Subject: /CN=Quenwick test $name" verify.log ||
      fail "$name: another signer: $(cat verify.log)"
    grep -q 'Message digest algorithm *: *SHA256' verify.log ||
      fail "$name: not SHA-256: $(cat verify.log)"
  else
    fail "$name: signing failed: $(cat log)"
  fi
done
grep -qr -- "$password" log verify.log && fail "the password showed in the output"
[ -z "$(ls -A tmp)" ] || fail "files left in TMPDIR: $(ls -A tmp)"
[ $failures -eq 0 ] || exit 1

# The signed exe on the direct road under Wine: one existing scenario of the
# Wine runs, with this exe as the launcher.
QUENWICK_WINDOWS_BUILD=$work/out "$wine_tests" \
  --gtest_filter=WineDirectRoad.AnAbsoluteGamePathOutsideTheFolder >wine.log 2>&1 || {
  cat wine.log
  fail "the signed exe failed its direct road under Wine"
}
if grep -q '^\[  PASSED  \] 0 tests' wine.log; then
  fail "the Wine scenario WineDirectRoad.AnAbsoluteGamePathOutsideTheFolder is gone"
elif grep -q '^\[  SKIPPED \]' wine.log; then
  grep -A1 'SKIPPED' wine.log | head -n 2
  skip "the Wine run skipped"
fi
[ $failures -eq 0 ] || exit 1
echo "signed, verified and run under Wine; 7 kinds of bad input refused"
