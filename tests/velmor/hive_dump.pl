#!/usr/bin/perl
# Prints a hive's keys and values as Parse::Win32Registry reads them, one line each, in the
# form hive_readers.py compares: names as UTF-16LE hex, data as hex.
use strict;
use warnings;
use Encode qw(encode);
use Parse::Win32Registry;

my $registry = Parse::Win32Registry->new($ARGV[0]) or die "Parse::Win32Registry cannot open $ARGV[0]\n";
my @pending = map { [$_, unpack('H*', encode('UTF-16LE', $_->get_name))] } $registry->get_root_key->get_list_of_subkeys;
while (@pending) {
  my ($key, $path) = @{shift @pending};
  print "K\t$path\n";
  for my $value ($key->get_list_of_values) {
    my $data = $value->get_raw_data // '';
    printf "V\t%s\t%s\t%u\t%s\n", $path, unpack('H*', encode('UTF-16LE', $value->get_name)), $value->get_type,
        unpack('H*', $data);
  }
  unshift @pending, map { [$_, $path . '\\' . unpack('H*', encode('UTF-16LE', $_->get_name))] } $key->get_list_of_subkeys;
}
