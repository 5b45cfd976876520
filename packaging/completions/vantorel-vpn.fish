# fish completion for vantorel-vpn
#
# Completes the options (with one or two dashes), the gateway IDs of the built-in registry after
# -connect and the tunnel protocols after -proto, also in the joined form (--proto=wireguard).
# Like the program, it offers nothing after the first word that is not an option, after a lone
# "-" or after "--".

# What the program expects at the cursor, from the words before it: "option", or the name of the
# text option whose value comes next, or "none" once parsing has stopped. True when it is $argv[1].
function __vantorel_vpn_expects
    set -l expected option
    for word in (commandline -opc)[2..-1]
        if test $expected != option
            set expected option
            continue
        end
        switch $word
            case - --
                set expected none
                break
            case -api --api -connect --connect -proto --proto
                set expected (string replace -r '^--?' '' -- $word)
            case '-*'
            case '*'
                set expected none
                break
        end
    end
    test $expected = $argv[1]
end

function __vantorel_vpn_gateways
    printf '%s\t%s\n' \
        in-mum-01 'India — Mumbai' \
        sg-sin-01 'Singapore — Central' \
        de-fra-01 'Germany — Frankfurt' \
        nl-ams-01 'Netherlands — Amsterdam' \
        uk-lon-01 'UK — London' \
        us-nyc-01 'USA — New York'
end

function __vantorel_vpn_protocols
    printf '%s\t%s\n' wireguard 'WireGuard (the default)' tor_stealth 'Tor stealth transport'
end

complete -c vantorel-vpn -f

# The options, and their values in the joined form.
set -l at_option '__vantorel_vpn_expects option'
complete -c vantorel-vpn -n $at_option -o api -l api -x -d 'Vantorel VPN API Endpoint'
complete -c vantorel-vpn -n $at_option -o connect -l connect -x -a '(__vantorel_vpn_gateways)' -d 'Server ID to establish tunnel'
complete -c vantorel-vpn -n $at_option -o proto -l proto -x -a '(__vantorel_vpn_protocols)' -d 'Tunnel protocol'
complete -c vantorel-vpn -n $at_option -o servers -l servers -d 'List available global edge gateways'
complete -c vantorel-vpn -n $at_option -o status -l status -d 'Check VPN tunnel status'
complete -c vantorel-vpn -n $at_option -o gui -l gui -d 'Launch visual desktop client GUI'

# The values given as the next word.
complete -c vantorel-vpn -n '__vantorel_vpn_expects connect' -a '(__vantorel_vpn_gateways)'
complete -c vantorel-vpn -n '__vantorel_vpn_expects proto' -a '(__vantorel_vpn_protocols)'
