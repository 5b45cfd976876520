# bash completion for vantorel-vpn                                    -*- shell-script -*-
#
# Completes the options (with one or two dashes), the gateway IDs of the built-in registry after
# -connect and the tunnel protocols after -proto, also in the joined form (--proto=wireguard).
# Like the program, it sees no options after the first word that does not begin with a dash,
# after a lone "-" or after "--". Works in bash 3.2 and later, with or without bash-completion.

_vantorel_vpn() {
    local options='-api -connect -gui -proto -servers -status --api --connect --gui --proto --servers --status'
    local gateways='in-mum-01 sg-sin-01 de-fra-01 nl-ams-01 uk-lon-01 us-nyc-01'
    local protocols='wireguard tor_stealth'
    COMPREPLY=()

    # The words as the program will see them. COMP_WORDS is split at "=" and ":" as well, so the
    # words are taken from the line up to the cursor, split at blanks only.
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words=()
    read -ra words <<<"$line"
    [[ -z $line || $line == *[[:blank:]] ]] && words+=('')
    local cword=$((${#words[@]} - 1))
    ((cword >= 1)) || return 0
    local cur=${words[cword]}

    # A text option without "=" takes the next word as its value, whatever it looks like.
    local i word value_of=''
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ -n $value_of ]]; then
            value_of=''
            continue
        fi
        case $word in
            - | -- | [!-]*) return 0 ;; # the program stops parsing here
            -api | --api | -connect | --connect | -proto | --proto) value_of=${word##*-} ;;
        esac
    done

    local candidates=''
    if [[ -n $value_of ]]; then
        candidates=$value_of
    else
        case $cur in
            -connect=* | --connect=* | -proto=* | --proto=*)
                candidates=${cur%%=*}
                candidates=${candidates##*-}
                ;;
            -*=*) return 0 ;;
            '' | -*) candidates=options ;;
            *) return 0 ;;
        esac
    fi
    local prefix=''
    [[ $cur == -*=* && -z $value_of ]] && prefix=${cur%%=*}=
    case $candidates in
        options) candidates=$options ;;
        connect) candidates=$gateways ;;
        proto) candidates=$protocols ;;
        *) return 0 ;;
    esac
    local -a matches=($(compgen -P "$prefix" -W "$candidates" -- "${cur#"$prefix"}"))

    # Bash replaces only the part of the word after its last word-break character ("=", ":"):
    # drop what comes before from each match.
    local k
    for ((k = ${#cur} - 1; k >= 0; k--)); do
        [[ $COMP_WORDBREAKS == *"${cur:k:1}"* ]] && break
    done
    for ((i = 0; i < ${#matches[@]}; i++)); do
        COMPREPLY[i]=${matches[i]:k+1}
    done
    return 0
}

complete -F _vantorel_vpn vantorel-vpn
