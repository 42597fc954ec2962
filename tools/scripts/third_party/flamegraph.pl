#!/usr/bin/perl
# flamegraph.pl - draws a flame graph as an SVG image from folded stacks.
#
# Input (standard input or the files named as arguments): one stack per line, frames root
# first joined by ";", a blank, then the stack's count (a non-negative number):
#
#     sleep;do_nanosleep;schedule 12
#
# Output (standard output): an SVG document. Each frame is a box whose width is its share of
# the total count; a frame's callees stand on top of it, siblings sorted by name, so the same
# input always gives the same picture. Hovering over a box shows its name, its count and its
# percentage of the total. The bottom box "all" holds everything.
#
# Options (each as --name=value or --name value):
#   --title=TEXT       heading of the image (default "Flame Graph")
#   --countname=NAME   unit of the counts shown in the hover text (default "samples")
#   --colors=PALETTE   hot (default), io, mem, blue, green or red
#   --width=PIXELS     image width (default 1200)
#   --height=PIXELS    height of one frame (default 16)
#   --minwidth=PIXELS  frames narrower than this are left out (default 0.1)
#   --help             this text
#
# Lines that are not "<stack> <count>" are skipped and counted in one warning on standard
# error. Frame names are written as UTF-8; bytes that are not valid UTF-8 become U+FFFD and
# control characters become "?", so the document stays well formed whatever the input holds.
use strict;
use warnings;
use Encode qw(decode);

my %opt = (
    title     => 'Flame Graph',
    countname => 'samples',
    colors    => 'hot',
    width     => 1200,
    height    => 16,
    minwidth  => 0.1,
);
my %takes_value = map { $_ => 1 } qw(title countname colors width height minwidth);
my %palettes = map { $_ => 1 } qw(hot io mem blue green red);

sub usage_error {
    print STDERR "flamegraph.pl: $_[0] (try --help)\n";
    exit 2;
}

my @files;
while (@ARGV) {
    my $arg = shift @ARGV;
    if ($arg eq '--help') {
        open(my $self, '<', $0) or exit 0;
        while (my $l = <$self>) {
            last if $l =~ /^use /;
            print substr($l, 2) if $l =~ /^# /;
        }
        exit 0;
    }
    if ($arg eq '--') { push @files, @ARGV; last; }
    if ($arg =~ /^--([a-z]+)(?:=(.*))?\z/s) {
        my ($name, $value) = ($1, $2);
        usage_error("unknown option --$name") unless $takes_value{$name};
        if (!defined $value) {
            usage_error("option --$name needs a value") unless @ARGV;
            $value = shift @ARGV;
        }
        $opt{$name} = $value;
        next;
    }
    usage_error("unknown option $arg") if $arg =~ /^-./;
    push @files, $arg;
}
usage_error("unknown palette $opt{colors}") unless $palettes{ $opt{colors} };
for my $n (qw(width height)) {
    usage_error("--$n needs a whole number of pixels above 0") unless $opt{$n} =~ /^\d+$/ && $opt{$n} > 0;
}
usage_error('--minwidth needs a number of pixels') unless $opt{minwidth} =~ /^\d+(?:\.\d+)?$/;
@ARGV = @files;

# Frame tree: each node is [name, total count, {child name => node}].
my $root = ['all', 0, {}];
my $skipped = 0;
while (my $line = <>) {
    $line =~ s/[\r\n]+\z//;
    next if $line =~ /^\s*\z/;
    my ($stack, $count) = $line =~ /^(.*\S)\s+(\d+(?:\.\d+)?)\s*\z/;
    if (!defined $stack) {
        $skipped++;
        next;
    }
    $root->[1] += $count;
    my $node = $root;
    for my $frame (split /;/, $stack, -1) {
        $frame = '[unknown]' if $frame eq '';
        $node = $node->[2]{$frame} //= [$frame, 0, {}];
        $node->[1] += $count;
    }
}
print STDERR "flamegraph.pl: skipped $skipped line(s) that are not \"<stack> <count>\"\n" if $skipped;

# Layout constants.
my $width       = $opt{width};
my $frame_h     = $opt{height};
my $xpad        = 10;
my $font_size   = 12;
my $font_width  = 0.59;  # average glyph width of the font relative to its size
my $title_h     = $font_size * 3;
my $bottom_pad  = $font_size * 2;
my $total       = $root->[1];
my $scale       = $total > 0 ? ($width - 2 * $xpad) / $total : 0;

# Visible frames, laid out depth first: [node, depth, x].
my @boxes;
my $max_depth = 0;
sub place {
    my ($node, $depth, $x) = @_;
    return if $node->[1] * $scale < $opt{minwidth};
    push @boxes, [$node, $depth, $x];
    $max_depth = $depth if $depth > $max_depth;
    my $cx = $x;
    for my $name (sort keys %{ $node->[2] }) {
        my $child = $node->[2]{$name};
        place($child, $depth + 1, $cx);
        $cx += $child->[1] * $scale;
    }
}
place($root, 0, $xpad) if $total > 0;

my $height = $title_h + ($max_depth + 1) * $frame_h + $bottom_pad;

sub clean_text {
    my ($s) = @_;
    $s = decode('UTF-8', $s);
    $s =~ s/[\x00-\x08\x0B\x0C\x0E-\x1F\x7F]/?/g;
    return $s;
}

sub xml_escape {
    my ($s) = @_;
    $s =~ s/&/&amp;/g;
    $s =~ s/</&lt;/g;
    $s =~ s/>/&gt;/g;
    $s =~ s/"/&quot;/g;
    $s =~ s/'/&apos;/g;
    return $s;
}

# Colour of a frame: a hue family per palette, varied by a hash of the name so that one
# function keeps its colour across the whole graph.
sub name_hash {
    my ($name) = @_;
    my $h = 0;
    $h = ($h * 31 + ord($_)) % 1000003 for split //, $name;
    return ($h % 1000) / 1000;
}
sub colour {
    my ($name) = @_;
    my $v1 = name_hash($name);
    my $v2 = name_hash(scalar reverse $name);
    my $p  = $opt{colors};
    my ($r, $g, $b);
    if ($p eq 'io' || $p eq 'blue') {
        $r = 80 + int(60 * $v1);
        $g = $r;
        $b = 190 + int(55 * $v2);
    } elsif ($p eq 'mem' || $p eq 'green') {
        $r = 0;
        $g = 190 + int(50 * $v2);
        $b = int(210 * $v1);
    } elsif ($p eq 'red') {
        $r = 200 + int(55 * $v1);
        $g = $b = 50 + int(80 * $v1);
    } else {
        $r = 205 + int(50 * $v2);
        $g = int(230 * $v1);
        $b = int(55 * $v2);
    }
    return "rgb($r,$g,$b)";
}

sub fmt_count {
    my ($c) = @_;
    return $c =~ /\./ ? sprintf('%.2f', $c) : $c;
}

binmode STDOUT, ':encoding(UTF-8)';
my $title = xml_escape(clean_text($opt{title}));
my $countname = xml_escape(clean_text($opt{countname}));
my $bg = $opt{colors} eq 'io' ? '#f8f8ff' : '#fff8ee';

print <<"EOT";
<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<svg version="1.1" xmlns="http://www.w3.org/2000/svg" width="$width" height="$height" viewBox="0 0 $width $height">
<style type="text/css">
  text { font-family: Verdana, sans-serif; font-size: ${font_size}px; fill: #000; }
  .title { font-size: 17px; }
  .frame:hover rect { stroke: #000; stroke-width: 0.5; }
</style>
<rect x="0" y="0" width="$width" height="$height" fill="$bg"/>
<text class="title" x="@{[ $width / 2 ]}" y="@{[ $font_size * 2 ]}" text-anchor="middle">$title</text>
EOT

if ($total <= 0) {
    printf qq{<text x="%d" y="%d" text-anchor="middle">No stack counts found</text>\n},
        $width / 2, $title_h + $font_size;
}

for my $box (@boxes) {
    my ($node, $depth, $x) = @$box;
    my ($name, $count) = @$node;
    my $w = $count * $scale;
    my $y = $height - $bottom_pad - ($depth + 1) * $frame_h;
    my $shown = clean_text($name);
    my $pct = sprintf('%.2f', 100 * $count / $total);
    my $tip = xml_escape("$shown (") . fmt_count($count) . " $countname, $pct%)";
    my $fill = $depth == 0 ? 'rgb(200,200,200)' : colour($name);
    printf qq{<g class="frame">\n<title>%s</title>\n<rect x="%.2f" y="%.1f" width="%.2f" height="%.1f" fill="%s" rx="2" ry="2"/>\n},
        $tip, $x, $y, $w, $frame_h - 1, $fill;
    my $fit = int(($w - 6) / ($font_size * $font_width));
    if ($fit >= 3) {
        my $label = length($shown) <= $fit ? $shown : substr($shown, 0, $fit - 2) . '..';
        printf qq{<text x="%.2f" y="%.1f">%s</text>\n}, $x + 3, $y + $frame_h - 4.5, xml_escape($label);
    }
    print "</g>\n";
}
print "</svg>\n";
exit 0;
