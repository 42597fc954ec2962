#!/usr/bin/perl
# stackcollapse.pl - folds sampled call stacks into one line per distinct stack.
#
# Input (standard input or the files named as arguments): records separated by empty lines.
# A record is one frame per line, innermost frame (leaf) first and outermost frame (root,
# usually the task name) last, followed by one line holding the record's count, a whole number:
#
#     schedule
#     do_nanosleep
#     sleep
#     12
#     <empty line>
#
# Output (standard output): one line per distinct stack, frames root first joined by ";", a
# blank, then the summed count of every record with that stack:
#
#     sleep;do_nanosleep;schedule 12
#
# Lines are sorted by stack text (byte order), so the output is the same for the same input
# whatever order the records came in. A ";" inside a frame name would split the frame in two
# for every reader of the output, so it is written as ":". Records whose last line is not a
# whole number, or that hold a count but no frame, are skipped and counted in one warning on
# standard error. Leading and trailing blanks of a line are ignored.
use strict;
use warnings;

my %count_of;
my @record;
my $skipped = 0;

sub finish_record {
    return unless @record;
    my $count = pop @record;
    if ($count !~ /^\d+$/ || !@record) {
        $skipped++;
        @record = ();
        return;
    }
    my @frames = map { (my $f = $_) =~ s/;/:/g; $f } reverse @record;
    $count_of{ join(';', @frames) } += $count;
    @record = ();
}

while (my $line = <>) {
    $line =~ s/[\r\n]+\z//;
    $line =~ s/^\s+//;
    $line =~ s/\s+\z//;
    if ($line eq '') {
        finish_record();
    } else {
        push @record, $line;
    }
}
finish_record();

for my $stack (sort keys %count_of) {
    print "$stack $count_of{$stack}\n";
}
print STDERR "stackcollapse.pl: skipped $skipped malformed record(s)\n" if $skipped;
exit 0;
