# Shared by the fixture scripts that run an openssl CA (sourced, POSIX sh).

# write_ca_config [LINE...]: the head of an openssl CA configuration on standard output: a CA
# whose database lives in the working folder, any subject, every extension from the command's
# section; the LINEs are added to [ca_default]. The caller appends its extension sections.
write_ca_config() {
  printf '%s\n' '[ca]' 'default_ca = ca_default' '[ca_default]' 'database = index.txt' 'new_certs_dir = issued' \
    'serial = serial' 'default_md = sha256' 'policy = policy_any' 'copy_extensions = none' 'unique_subject = no'
  for line in "$@"; do printf '%s\n' "$line"; done
  printf '%s\n' '[policy_any]' 'commonName = optional' '[req]' 'distinguished_name = dn' 'prompt = no' '[dn]' \
    'CN = unused'
}

# sign NAME SUBJECT ISSUER SECTION [extra ca options...]: NAME.pem signed by ISSUER ("self" for
# a self-signed one) with the extensions of SECTION in ca.cnf, valid from $start to $end.
# NAME.key is leaf.key's copy when the caller made no key of its own.
sign() {
  name=$1 subject=$2 issuer=$3 section=$4
  shift 4
  [ -f "$name.key" ] || cp leaf.key "$name.key"
  openssl req -new -config ca.cnf -key "$name.key" -subj "$subject" -out "$name.csr"
  if [ "$issuer" = self ]; then
    openssl ca -batch -config ca.cnf -selfsign -keyfile "$name.key" -in "$name.csr" -out "$name.pem" \
      -extensions "$section" -notext -preserveDN -startdate $start -enddate $end "$@" 2>/dev/null
  else
    openssl ca -batch -config ca.cnf -keyfile "$issuer.key" -cert "$issuer.pem" -in "$name.csr" \
      -out "$name.pem" -extensions "$section" -notext -preserveDN -startdate $start -enddate $end "$@" 2>/dev/null
  fi
}

# enter_work_folder: out is the folder the script was started in (where its outputs go); the
# work is done in a temporary folder, removed on exit. start and end are the fixtures'
# validity, 2025-01-01 to 2035-01-01 (the tests verify at 2030-06-15 12:00 UTC).
enter_work_folder() {
  out=$(pwd)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cd "$work"
  start=20250101000000Z
  end=20350101000000Z
}
