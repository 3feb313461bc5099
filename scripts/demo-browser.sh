#!/bin/sh
# The demo's browser: opening the verification address approves the code on
# the local release server.
exec curl -fsS -o /dev/null "$1"
