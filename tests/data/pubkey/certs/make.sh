#!/bin/sh
# Remakes the certificate fixtures with OpenSSH's ssh-keygen (run by hand in this folder).
set -e
rm -f *.pub ca_* key_* *-cert.pub
for t in ed25519 ecdsa rsa; do ssh-keygen -q -t $t -N '' -C "ca $t" -f ca_$t; done
ssh-keygen -q -t ed25519 -N '' -C user -f key_ed25519
ssh-keygen -q -t rsa -b 2048 -N '' -C user -f key_rsa
ssh-keygen -q -t ecdsa -b 384 -N '' -C host -f key_ecdsa
ssh-keygen -q -t dsa -N '' -C user -f key_dsa
sign() { out=$1; shift; key=$1; shift; cp $key.pub $out.pub; ssh-keygen -q "$@" $out.pub; rm $out.pub; }
sign user_ed25519 key_ed25519 -s ca_ed25519 -I "alice id" -z 7 -n alice,bob -V 20200101000000:20400101000000
sign host_ecdsa key_ecdsa -s ca_ecdsa -h -I host-id -z 8 -n host.example.com,other.example.com
sign user_rsa_sha256 key_rsa -s ca_rsa -t rsa-sha2-256 -I rsa256 -z 9 -n alice -V 20200101000000:20400101000000
sign user_rsa_sha512 key_rsa -s ca_rsa -t rsa-sha2-512 -I rsa512 -z 10 -n alice
sign user_rsa_sha1 key_rsa -s ca_rsa -t ssh-rsa -I rsa1 -z 11 -n alice
sign user_any key_ed25519 -s ca_ecdsa -I any -z 12 -O no-pty -O no-x11-forwarding
sign user_expired key_ed25519 -s ca_ed25519 -I old -z 13 -n alice -V 20100101000000:20110101000000
sign user_future key_ed25519 -s ca_ed25519 -I new -z 14 -n alice -V 20900101000000:20910101000000
sign user_command key_ed25519 -s ca_ed25519 -I cmd -z 15 -n alice -O force-command=/bin/true -O source-address=10.0.0.0/8
sign user_quote key_ed25519 -s ca_ed25519 -I quote -z 16 -n 'a"b,c'
sign user_dsa key_dsa -s ca_ed25519 -I dsa -z 17 -n alice
for f in ca_ed25519 ca_ecdsa ca_rsa; do ssh-keygen -l -E sha256 -f $f.pub | cut -d" " -f2 > $f.fp; done
